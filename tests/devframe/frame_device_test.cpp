// The device frame's exports over a backend that notes what reaches it:
// every export calls its own slot's method with its arguments as given and
// passes the method's answer back unchanged, and an exception a method
// throws never leaves the export.
#include "devframe/backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <type_traits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<uintptr_t>;

// What the last call reached, and what the next one does.
struct Note {
    std::string slot;
    Arguments arguments;
};
Note gLast;
enum class Next { Answer, ThrowNoMemory, ThrowOther };
Next gNext = Next::Answer;
constexpr uint32_t kAnswer = 0xE0ABCDEFu;

template <typename T>
uintptr_t word(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else {
        return static_cast<uintptr_t>(value);
    }
}

template <typename... T>
uint32_t note(const char *slot, T... values) {
    gLast = {slot, {word(values)...}};
    switch (gNext) {
    case Next::ThrowNoMemory: throw std::bad_alloc();
    case Next::ThrowOther: throw std::runtime_error("a fault inside the device");
    case Next::Answer: break;
    }
    return kAnswer;
}

class RecordingBackend final : public kestrune::devframe::Backend, public kestrune::devframe::OptionalOperations {
public:
    KESTRUNE_DEVFRAME_OPERATIONS
    KESTRUNE_DEVFRAME_OPTIONAL_OPERATIONS
};

}  // namespace

KESTRUNE_DEVFRAME_BACKEND(RecordingBackend)
KESTRUNE_DEVFRAME_OPTIONAL_BACKEND(RecordingBackend)

// Written apart from the frame's exports, so that an argument the frame
// passes to another place, or a call of another slot, shows.
uint32_t RecordingBackend::initialize(uint32_t r) { return note("initialize", r); }
uint32_t RecordingBackend::finalize(void) { return note("finalize"); }
uint32_t RecordingBackend::connect(uint32_t f, uint32_t *h) { return note("connect", f, h); }
uint32_t RecordingBackend::disconnect(uint32_t h, uint32_t f) { return note("disconnect", h, f); }
uint32_t RecordingBackend::genRandom(uint32_t h, uint8_t *b, uint32_t l) { return note("genRandom", h, b, l); }
uint32_t RecordingBackend::initDev(uint32_t h, const uint8_t *dk, uint32_t dkl, uint32_t dkm, const uint8_t *ap,
                                   uint32_t apl, uint32_t apm, const uint8_t *up, uint32_t upl, uint32_t upm,
                                   uint32_t f) {
    return note("initDev", h, dk, dkl, dkm, ap, apl, apm, up, upl, upm, f);
}
uint32_t RecordingBackend::createApp(uint32_t h, const uint8_t *n, uint32_t nl, const uint8_t *p, uint32_t pl,
                                     KSV_ObjectPath *a, uint32_t f) {
    return note("createApp", h, n, nl, p, pl, a, f);
}
uint32_t RecordingBackend::login(uint32_t h, const KSV_ObjectPath *a, uint32_t t, const uint8_t *p, uint32_t pl) {
    return note("login", h, a, t, p, pl);
}
uint32_t RecordingBackend::logout(uint32_t h, const KSV_ObjectPath *a, uint32_t t) { return note("logout", h, a, t); }
uint32_t RecordingBackend::changePin(uint32_t h, const KSV_ObjectPath *a, uint32_t t, const uint8_t *o, uint32_t ol,
                                     const uint8_t *n, uint32_t nl) {
    return note("changePin", h, a, t, o, ol, n, nl);
}
uint32_t RecordingBackend::reloadPin(uint32_t h, const KSV_ObjectPath *a, const uint8_t *ap, uint32_t apl,
                                     const uint8_t *n, uint32_t nl) {
    return note("reloadPin", h, a, ap, apl, n, nl);
}
uint32_t RecordingBackend::getAppParam(uint32_t h, const KSV_ObjectPath *a, uint32_t i, uint8_t *b, uint32_t *l) {
    return note("getAppParam", h, a, i, b, l);
}
uint32_t RecordingBackend::getDevParam(uint32_t h, uint32_t i, uint8_t *b, uint32_t *l) {
    return note("getDevParam", h, i, b, l);
}
uint32_t RecordingBackend::createCon(uint32_t h, const KSV_ObjectPath *a, const uint8_t *n, uint32_t nl, uint32_t *m) {
    return note("createCon", h, a, n, nl, m);
}
uint32_t RecordingBackend::getConNum(uint32_t h, const KSV_ObjectPath *a, const uint8_t *n, uint32_t nl, uint32_t *m) {
    return note("getConNum", h, a, n, nl, m);
}
uint32_t RecordingBackend::destroyCon(uint32_t h, const KSV_ObjectPath *a, uint32_t m, uint32_t f) {
    return note("destroyCon", h, a, m, f);
}
uint32_t RecordingBackend::getConObjPath(uint32_t h, const KSV_ObjectPath *a, uint32_t m, uint32_t k,
                                         KSV_ObjectPath *p) {
    return note("getConObjPath", h, a, m, k, p);
}
uint32_t RecordingBackend::getObjInfo(uint32_t h, const KSV_ObjectPath *p, uint8_t *i) {
    return note("getObjInfo", h, p, i);
}
uint32_t RecordingBackend::genKeyPair(uint32_t h, const KSV_ObjectPath *p, uint32_t b, uint32_t f) {
    return note("genKeyPair", h, p, b, f);
}
uint32_t RecordingBackend::writePub(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k) {
    return note("writePub", h, p, k);
}
uint32_t RecordingBackend::readPub(uint32_t h, const KSV_ObjectPath *p, uint8_t *k) { return note("readPub", h, p, k); }
uint32_t RecordingBackend::writePri(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k) {
    return note("writePri", h, p, k);
}
uint32_t RecordingBackend::delPubKey(uint32_t h, const KSV_ObjectPath *p) { return note("delPubKey", h, p); }
uint32_t RecordingBackend::delPriKey(uint32_t h, const KSV_ObjectPath *p) { return note("delPriKey", h, p); }
#define RECORDING_RSA_(slot)                                                                                    \
    uint32_t RecordingBackend::slot(uint32_t h, const KSV_ObjectPath *p, const uint8_t *k, uint32_t f,          \
                                    const uint8_t *i, uint32_t il, uint8_t *o, uint32_t *ol) {                  \
        return note(#slot, h, p, k, f, i, il, o, ol);                                                           \
    }
RECORDING_RSA_(pubEnc)
RECORDING_RSA_(pubDec)
RECORDING_RSA_(priEnc)
RECORDING_RSA_(priDec)
#undef RECORDING_RSA_
uint32_t RecordingBackend::genSecKey(uint32_t h, uint32_t c, uint32_t f, uint8_t *k) {
    return note("genSecKey", h, c, f, k);
}
uint32_t RecordingBackend::cipherInit(uint32_t h, uint32_t s, uint32_t r1, const uint8_t *k, const uint8_t *iv,
                                      uint32_t r2, uint32_t d, void **c) {
    return note("cipherInit", h, s, r1, k, iv, r2, d, c);
}
uint32_t RecordingBackend::cipherUpdate(uint32_t h, void *c, const uint8_t *i, uint32_t il, uint8_t *o, uint32_t *ol) {
    return note("cipherUpdate", h, c, i, il, o, ol);
}
uint32_t RecordingBackend::cipherFinal(uint32_t h, void **c, const uint8_t *i, uint32_t il, uint8_t *o, uint32_t *ol) {
    return note("cipherFinal", h, c, i, il, o, ol);
}
uint32_t RecordingBackend::readData(uint32_t h, const KSV_ObjectPath *p, uint8_t *b, uint32_t *l) {
    return note("readData", h, p, b, l);
}
uint32_t RecordingBackend::writeData(uint32_t h, const KSV_ObjectPath *p, const uint8_t *d, uint32_t l, uint32_t f,
                                     uint32_t a) {
    return note("writeData", h, p, d, l, f, a);
}
uint32_t RecordingBackend::readDataEx(uint32_t h, const KSV_ObjectPath *p, uint32_t o, uint8_t *b, uint32_t *l) {
    return note("readDataEx", h, p, o, b, l);
}
uint32_t RecordingBackend::writeDataEx(uint32_t h, const KSV_ObjectPath *p, uint32_t o, const uint8_t *d,
                                       uint32_t l) {
    return note("writeDataEx", h, p, o, d, l);
}
uint32_t RecordingBackend::delData(uint32_t h, const KSV_ObjectPath *p, uint32_t f) { return note("delData", h, p, f); }
uint32_t RecordingBackend::listContainers(uint32_t h, const KSV_ObjectPath *a, uint8_t *b, uint32_t *l) {
    return note("listContainers", h, a, b, l);
}

namespace {

// Distinct values for the arguments, numbers and addresses alike (the
// addresses are never followed).
template <typename T>
T value(uintptr_t n) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(0x10000 + 0x100 * n);
    } else {
        return static_cast<T>(0x70 + n);
    }
}

// Calls `operation` with values 1, 2, ... for its parameters; the words the
// backend should see.
template <typename... P, size_t... I>
Arguments callWithValues(uint32_t(KSV_CALL *operation)(P...), uint32_t &answer, std::index_sequence<I...>) {
    const std::tuple<P...> values{value<P>(I + 1)...};
    answer = std::apply(operation, values);
    return std::apply([](auto... v) { return Arguments{word(v)...}; }, values);
}
template <typename... P>
Arguments callWithDistinctValues(uint32_t(KSV_CALL *operation)(P...), uint32_t &answer) {
    return callWithValues(operation, answer, std::index_sequence_for<P...>{});
}

struct Row {
    const char *slot;
    std::function<Arguments(uint32_t &)> call;
};

std::vector<Row> everyOperation() {
    std::vector<Row> rows;
#define FRAME_TEST_ROW_(name, slot, parameters) \
    rows.push_back({#slot, [](uint32_t &answer) { return callWithDistinctValues(&KSV_##name, answer); }});
    KSV_OPERATIONS(FRAME_TEST_ROW_)
    KSV_OPTIONAL_OPERATIONS(FRAME_TEST_ROW_)
#undef FRAME_TEST_ROW_
    return rows;
}

TEST(DeviceFrame, EveryExportCallsItsSlotWithItsArgumentsAndPassesTheAnswerBack) {
    gNext = Next::Answer;
    for (const Row &row : everyOperation()) {
        gLast = {};
        uint32_t answer = 0;
        const Arguments sent = row.call(answer);
        EXPECT_EQ(gLast.slot, row.slot);
        EXPECT_EQ(gLast.arguments, sent) << row.slot;
        EXPECT_EQ(answer, kAnswer) << row.slot;
    }
}

TEST(DeviceFrame, AnExceptionOfTheBackendIsAStatusAtTheExport) {
    const std::pair<Next, uint32_t> cases[] = {{Next::ThrowNoMemory, KSV_E_NO_MEMORY}, {Next::ThrowOther, KSV_E_STORE}};
    for (const auto &[next, expected] : cases) {
        gNext = next;
        for (const Row &row : everyOperation()) {
            uint32_t answer = 0;
            (void)row.call(answer);
            EXPECT_EQ(answer, expected) << row.slot;
        }
    }
    gNext = Next::Answer;
}

}  // namespace
