// Algorithm and key properties, answered from fixed tables without the token.
#include "keys/formats.h"
#include "keys/keys.h"

#include <array>
#include <cstring>
#include <optional>

namespace kestrune::keys {

namespace {

// One answer: a value and the width it is written in (1 or 4 bytes).
struct Answer {
    uint32_t value;
    uint32_t width;
};

constexpr std::array<uint32_t, 7> kSupportedAlgIds{CALG_MD5,      CALG_SHA1, CALG_RSA_SIGN,
                                                   CALG_RSA_KEYX, CALG_3DES, CALG_RC4,
                                                   KESTRUNE_CALG_TOKEN_BLOCK};

constexpr uint32_t kPropertyWidth = 4;  // properties 3, 6 and 7 of a key record

bool isSymmetric(uint32_t algId) {
    return algId == KESTRUNE_CALG_TOKEN_BLOCK || algId == CALG_3DES || algId == CALG_RC4;
}
bool isRsa(uint32_t algId) { return algId == CALG_RSA_SIGN || algId == CALG_RSA_KEYX; }

// Block length (property 8) of a key record, by its algorithm.
std::optional<Answer> recordBlockLength(const KeyRecord &record) {
    switch (record.algId) {
    case KESTRUNE_CALG_TOKEN_BLOCK:
        return Answer{16, 1};
    case CALG_3DES:
        return Answer{8, 1};
    case CALG_RC4:
        return Answer{0, 1};
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
        return Answer{record.bitLength, 4};
    default:
        return std::nullopt;
    }
}

// Permission bits (property 6): the signature private key and the exchange
// public key may encrypt, the other two halves decrypt.
std::optional<Answer> recordPermissions(const KeyRecord &record) {
    const bool isPublic = record.isPublic != 0;
    if (record.algId == CALG_RSA_SIGN) return Answer{isPublic ? CRYPT_DECRYPT : CRYPT_ENCRYPT, 4};
    if (record.algId == CALG_RSA_KEYX) return Answer{isPublic ? CRYPT_ENCRYPT : CRYPT_DECRYPT, 4};
    return std::nullopt;
}

// Properties 4, 8 and 9 of an algorithm.
std::optional<Answer> algorithmProperty(uint32_t algId, uint32_t propertyId) {
    struct Row {
        uint32_t algId;
        std::optional<Answer> mode, blockLength, keyLength;
    };
    static const std::array<Row, 7> kRows{{
        {KESTRUNE_CALG_TOKEN_BLOCK, Answer{CRYPT_MODE_ECB, 1}, Answer{16, 1}, Answer{16, 1}},
        {CALG_3DES, Answer{CRYPT_MODE_ECB, 1}, Answer{8, 1}, Answer{196, 1}},
        {CALG_RC4, Answer{0, 1}, Answer{0, 1}, Answer{128, 1}},
        {CALG_RSA_SIGN, std::nullopt, Answer{128, 1}, Answer{1024, 4}},
        {CALG_RSA_KEYX, std::nullopt, Answer{128, 1}, Answer{1024, 4}},
        {CALG_MD5, Answer{KESTRUNE_MD5_SIZE, 1}, std::nullopt, std::nullopt},
        {CALG_SHA1, Answer{KESTRUNE_SHA1_SIZE, 1}, std::nullopt, std::nullopt},
    }};
    for (const Row &row : kRows) {
        if (row.algId != algId) continue;
        switch (propertyId) {
        case KP_MODE:
            return row.mode;
        case KP_BLOCKLEN:
            return row.blockLength;
        case KP_KEYLEN:
            return row.keyLength;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isSupportedAlgId(uint32_t algId) {
    for (const uint32_t supported : kSupportedAlgIds)
        if (supported == algId) return true;
    return false;
}

void writeAnswer(const Answer &answer, uint8_t *value, uint32_t *valueLength) {
    if (answer.width == 1) {
        value[0] = static_cast<uint8_t>(answer.value);
    } else {
        storeU32(value, answer.value);
    }
    *valueLength = answer.width;
}

// The common tail of a query once its answer's width is known: a size query
// gets the width and ends the call with 0, a small capacity ends it with
// TS_E_BAD_LENGTH. No status means the answer fits.
std::optional<uint32_t> sizeQueryOrBadLength(uint32_t width, const uint8_t *value, uint32_t *valueLength) {
    if (!value) {
        *valueLength = width;
        return TS_OK;
    }
    if (*valueLength < width) return TS_E_BAD_LENGTH;
    return std::nullopt;
}

uint32_t answerWith(const std::optional<Answer> &answer, uint8_t *value, uint32_t *valueLength) {
    if (!answer) return TS_E_INVALID_PARAM;
    writeAnswer(*answer, value, valueLength);
    return TS_OK;
}

// A query whose answer, and so its width, is known before the capacity is.
uint32_t answerIfItFits(const Answer &answer, uint8_t *value, uint32_t *valueLength) {
    if (const std::optional<uint32_t> status = sizeQueryOrBadLength(answer.width, value, valueLength)) return *status;
    writeAnswer(answer, value, valueLength);
    return TS_OK;
}

}  // namespace

uint32_t getSupportedAlgId(uint32_t *algIds, uint32_t *count) {
    if (!count) return TS_E_INVALID_PARAM;
    const auto total = static_cast<uint32_t>(kSupportedAlgIds.size());
    if (!algIds) {
        *count = total;
        return TS_OK;
    }
    if (*count < total) return TS_E_BAD_LENGTH;
    std::memcpy(algIds, kSupportedAlgIds.data(), sizeof kSupportedAlgIds);
    *count = total;
    return TS_OK;
}

uint32_t getKeyProperty(const DataBlob *key, uint32_t propertyId, uint8_t *value, uint32_t *valueLength) {
    const std::optional<KeyRecord> record = readRecord(key);
    if (!record) return TS_E_INVALID_PARAM;
    if (propertyId != KP_PADDING && propertyId != KP_PERMISSIONS && propertyId != KP_ALGID &&
        propertyId != KP_BLOCKLEN)
        return TS_E_INVALID_PARAM;
    if (!valueLength) return TS_E_INVALID_PARAM;

    if (propertyId == KP_BLOCKLEN) {
        // The width depends on the algorithm, so it is looked at first.
        const std::optional<Answer> answer = recordBlockLength(*record);
        if (!answer) return TS_E_INVALID_PARAM;
        return answerIfItFits(*answer, value, valueLength);
    }

    if (const std::optional<uint32_t> status = sizeQueryOrBadLength(kPropertyWidth, value, valueLength)) return *status;
    switch (propertyId) {
    case KP_PADDING:
        if (isSymmetric(record->algId)) return answerWith(Answer{PKCS5_PADDING, 4}, value, valueLength);
        // An RSA key has no padding property to report: success, nothing written.
        return isRsa(record->algId) ? TS_OK : TS_E_INVALID_PARAM;
    case KP_PERMISSIONS:
        return answerWith(recordPermissions(*record), value, valueLength);
    default:  // KP_ALGID
        return answerWith(Answer{record->algId, 4}, value, valueLength);
    }
}

uint32_t getKeyPropertyEx(uint32_t algId, uint32_t propertyId, uint8_t *value, uint32_t *valueLength) {
    if (!isSupportedAlgId(algId)) return TS_E_INVALID_PARAM;
    const std::optional<Answer> answer = algorithmProperty(algId, propertyId);
    if (!answer) return TS_E_INVALID_PARAM;
    if (!valueLength) return TS_E_INVALID_PARAM;
    return answerIfItFits(*answer, value, valueLength);
}

}  // namespace kestrune::keys
