// Whether anything was committed to the store since a process last looked,
// told without an SQLite read transaction (whose file locks cost more than
// the rest of a signature's checks together), from SQLite's own record of
// commits: the header of the WAL index at the start of `<store>-shm`.
//
// SQLite keeps two 48-byte copies of that header, at offsets 0 and 48, and
// every commit of every connection (any process, any program of the
// account) rewrites both: its change counter, its last valid frame, the WAL's
// salts and checksums. A reset of the WAL after a checkpoint rewrites them
// too. So while the header reads as it did when a process last confirmed
// what it holds against the store, nothing was committed since. The writer
// updates the second copy first and the first last, so copies that differ
// are a commit under way. Anything else that is unexpected (a short read,
// copies that differ, a header not marked initialised, a file that is no
// longer the one opened, or is another account's, or a WAL shorter than the
// header says) is not trusted: the caller reads the store as it would
// without a watch.
//
// The watch keeps descriptors of `-shm` and `-wal` open. Closing any
// descriptor of a file drops every POSIX lock the process holds on it,
// SQLite's included, so they are closed only after every SQLite connection
// of the process on the store has closed (see Store), and a forked child
// leaks its parent's, as it leaks the parent's connections. They are read
// with pread and fstat only, never mapped: a file cut short cannot fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace ksvsoft {

inline constexpr size_t kWalIndexHeaderSize = 48;
using WalIndexHeader = std::array<uint8_t, kWalIndexHeaderSize>;

class CommitWatch {
public:
    // The watch on the store `storeName` in `folder` (a descriptor of the
    // checked folder), opened after the process's own connection has opened
    // the store in WAL mode. Null where both files are missing, and on
    // Windows. A watch whose files are missing or fail the checks every
    // store file passes never settles: readers then read the store every
    // time.
    [[nodiscard]] static std::unique_ptr<CommitWatch> open(int folder, const std::string &storeName);

    CommitWatch(const CommitWatch &) = delete;
    CommitWatch &operator=(const CommitWatch &) = delete;
    ~CommitWatch();

    enum class Look {
        Settled,    // `header` holds the header as it stands
        Unsettled,  // a commit under way, or nothing to trust: read the store
        CutShort,   // -shm is shorter than SQLite's mapping of it: do not touch SQLite
    };

    // Two fstat calls and one pread; safe from any thread.
    [[nodiscard]] Look look(WalIndexHeader &header) const;

    struct Files;

private:
    explicit CommitWatch(std::unique_ptr<Files> files);
    std::unique_ptr<Files> files_;
};

}  // namespace ksvsoft
