// Which export is running on this thread: the exports mark it, the trace
// shows it on every line. Kept here, below the exports, so that the device
// seam never reaches up for it.
#pragma once

namespace kestrune::device {

// The export running on this thread, for diagnostics (null outside one).
[[nodiscard]] const char *runningExport() noexcept;

// Marks `name` as the export running on this thread for as long as it lives;
// the export it interrupted (if any) is running again afterwards.
class RunningExport {
public:
    explicit RunningExport(const char *name) noexcept;
    ~RunningExport();
    RunningExport(const RunningExport &) = delete;
    RunningExport &operator=(const RunningExport &) = delete;

private:
    const char *previous_;
};

}  // namespace kestrune::device
