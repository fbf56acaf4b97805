// The PKCS#11 device of the interface cases: a SoftHSM2 token of its own,
// made by the tests' token maker, with the device's settings pointed at it.
#include "device_interface.h"

#include "softhsm_token.h"

#include <exception>

namespace device_interface {
namespace {

class SoftHsm final : public DeviceToken {
public:
    SoftHsm() { token_.exportLibrarySettings(); }

private:
    kestrune::testing::SoftHsmToken token_;
};

}  // namespace

std::unique_ptr<DeviceToken> makeDeviceToken() {
    try {
        return std::make_unique<SoftHsm>();
    } catch (const std::exception &problem) {
        ADD_FAILURE() << problem.what();
        return nullptr;
    }
}

}  // namespace device_interface
