// The software token of the interface cases: a store of its own in a fresh
// temporary folder.
#include "device_interface.h"

#include <cstdlib>
#include <filesystem>

namespace device_interface {
namespace {

class SoftStore final : public DeviceToken {
public:
    SoftStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ksv-soft-interface-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        folder_ = pattern;
        ::setenv("KSV_SOFT_STORE", (folder_ + "/token.db").c_str(), 1);
        // A cheap KDF: the cases judge what the operations answer, not what a
        // guess costs.
        ::setenv("KSV_SOFT_KDF_COST", "4", 1);
    }
    ~SoftStore() override {
        std::error_code error;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
    }
    [[nodiscard]] bool made() const { return !folder_.empty(); }

private:
    std::string folder_;
};

}  // namespace

std::unique_ptr<DeviceToken> makeDeviceToken() {
    auto store = std::make_unique<SoftStore>();
    if (!store->made()) return nullptr;
    return store;
}

}  // namespace device_interface
