// sign, verify, encrypt, decrypt, digest, random.
#include "commands.h"
#include "files.h"
#include "output.h"
#include "pin.h"
#include "rsa_formats.h"
#include "token.h"

#include <ksv_api.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <iostream>

namespace kestrune::tool {
namespace {

// Where a public-key command takes its key: a container on the token, or a
// public key file in PEM, DER or blob form.
struct PublicKeySource {
    std::string container;
    std::string type;
    std::string file;
    std::string format = "auto";
};

// CLI11 keeps references to the fields of `source` and fills them when the command line is parsed,
// so `source` must outlive this call. Both callers keep it inside options held by a shared_ptr.
void addPublicKeySource(CLI::App *command, PublicKeySource &source, const std::string &defaultType) {
    // Has to come before the --type option is added, because capture_default_str copies the value
    // held at that moment into the help text.
    source.type = defaultType;
    auto *container = command->add_option("-c,--container", source.container, "Container that holds the key");
    command->add_option("-t,--type", source.type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
    auto *file =
        command->add_option("-k,--pubkey", source.file, "Public key file (PEM, DER or blob)")->type_name("FILE");
    command->add_option("--pubkey-format", source.format, "auto, pem, der or blob")
        ->check(CLI::IsMember({"auto", "pem", "der", "blob"}))
        ->capture_default_str();
    // Naming both a container and a key file is a parse error. Naming neither passes the parser
    // and is caught in publicBlobOf.
    container->excludes(file);
}

// A key file takes precedence and is converted without reading a container. The file does not say
// which kind of pair it belongs to, so --type decides the algorithm identifier put into the blob:
// "sign" gives CALG_RSA_SIGN, "exchange" gives CALG_RSA_KEYX.
Bytes publicBlobOf(const Context &context, const PublicKeySource &source) {
    const uint32_t keySpec = keySpecFromName(source.type);
    if (!source.file.empty()) {
        return publicBlobFromFile(readFile(source.file), keyFormatFromName(source.format),
                                  keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
    }
    if (source.container.empty()) throw UsageError("name the key with --container or --pubkey");
    return withLoginIfNeeded(context, [&] { return containerPublicBlob(source.container, keySpec); });
}

// The private key record of a pair on the token.
Record privateRecordOf(const std::string &container, const std::string &type) {
    // The pair found may lack its private half. Testing for it here gives sign and decrypt a clear
    // "not found" instead of passing an absent record on to the token. Both callers create their
    // UserLogin before calling this.
    KeyPair pair = findPair(container, keySpecFromName(type));
    if (!pair.privateKey.present()) {
        throw NotFoundError("container '" + container + "' holds no " + type + " private key");
    }
    return pair.privateKey;
}

// How a message names where the data went.
std::string destination(const std::string &path) { return path == "-" ? "standard output" : path; }

constexpr const char *kDigestHelp =
    "sha256, sha1 or md5 (the DigestInfo of PKCS#1 v1.5 names it); sha1 and md5 only for old signatures";

// The default shown in the help is the value `digest` holds on entry, which is "sha256" for both
// callers.
CLI::Option *addDigestOption(CLI::App *command, std::string &digest) {
    return command->add_option("-d,--digest", digest, kDigestHelp)
        ->check(CLI::IsMember({"sha256", "sha1", "md5"}))
        ->capture_default_str();
}

struct SignOptions {
    std::string container;
    std::string type = "sign";
    std::string digest = "sha256";
    std::string in;
    std::string out;
};

// Parsing and work are kept apart: the callback runs when CLI11 has parsed the command line and
// only stores a closure in context.action. The other commands here follow the same pattern.
void addSign(CLI::App &app, Context &context) {
    auto *command =
        app.add_subcommand("sign", "Sign a file's digest on the token (PKCS#1 v1.5, as 'openssl dgst -sign' makes)");
    // Shared ownership keeps the options alive after this function returns. CLI11 writes into the
    // fields during parsing, and the stored action reads them later through its own copy of the
    // pointer.
    auto options = std::make_shared<SignOptions>();
    command->add_option("-c,--container", options->container, "Container that holds the key")->required();
    command->add_option("-t,--type", options->type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
    addDigestOption(command, options->digest);
    command->add_option("-i,--in", options->in, "File to sign ('-' for standard input)")->type_name("FILE")->required();
    command->add_option("-o,--out", options->out, "Signature file, 128 bytes ('-' for standard output)")
        ->type_name("FILE")
        ->required();
    command->callback([&context, options] {
        context.action = [&context, options] {
            const uint32_t digestAlg = digestFromName(options->digest);
            // Reading and hashing come before the login, so an unreadable input fails before the
            // login starts. The token signs the DigestInfo, not the bare hash: for SHA-256 that is
            // a 19-byte prefix plus 32 hash bytes, 51 in all.
            const Bytes info = digestInfo(digestAlg, digest(digestAlg, readFile(options->in)));
            // Held in a named variable so that it lasts to the end of the action, covering both
            // the key lookup and the signature.
            const UserLogin login(context);
            Record key = privateRecordOf(options->container, options->type);
            // `key` stays in scope for as long as `record` is in use, since a DataBlob holds a
            // length and a pointer, not the bytes.
            const DataBlob record = key.blob();
            Bytes signature(KESTRUNE_RSA_BLOCK_SIZE, 0);
            // Carries the buffer's capacity into the call and the signature's length out of it.
            uint32_t length = static_cast<uint32_t>(signature.size());
            check(TS_AsymmetricSignData(&record, info.data(), static_cast<uint32_t>(info.size()), signature.data(),
                                        &length, CALG_RSA_SIGN),
                  "signing");
            // The cap means a reported length above the buffer size cannot make resize grow the
            // signature with zero bytes.
            signature.resize(std::min<size_t>(length, signature.size()));
            writeOutput(context, options->out, signature);
            emit(context, Json{{"signature", options->out}, {"digest", options->digest}, {"bytes", signature.size()}},
                 [&] { std::cout << "signature written to " << destination(options->out) << '\n'; });
        };
    });
}

struct VerifyOptions {
    PublicKeySource key;
    std::string digest = "sha256";
    std::string in;
    std::string signature;
};

// There are two routes. With a key file, OpenSSL hashes the input and checks the signature by
// itself. With a container, the device recovers the DigestInfo from the signature, and it is
// compared here with one computed from the input. Both routes report a wrong signature as
// MismatchError.
void addVerify(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand("verify", "Check a signature made by 'sign' or by 'openssl dgst -sign'");
    auto options = std::make_shared<VerifyOptions>();
    addPublicKeySource(command, options->key, "sign");
    addDigestOption(command, options->digest);
    command->add_option("-i,--in", options->in, "Signed file")->type_name("FILE")->required();
    command->add_option("-s,--signature", options->signature, "Signature file")->type_name("FILE")->required();
    command->callback([&context, options] {
        // A signature made with another digest never matches: say which was tried.
        const std::string mismatch = "signature does not match with digest " + options->digest +
                                     (options->digest == "sha256" ? " (a signature made with SHA-1 needs -d sha1)" : "");
        // With a key file the check is OpenSSL's alone: no token, any RSA size.
        if (!options->key.file.empty()) context.usesToken = false;
        // `mismatch` is copied into the closure because it is local to the callback, which has
        // returned by the time the action runs. usesToken is likewise settled in the callback,
        // before the action starts.
        context.action = [&context, options, mismatch] {
            const uint32_t digestAlg = digestFromName(options->digest);
            if (!options->key.file.empty()) {
                const EvpKey key =
                    publicKeyFromFile(readFile(options->key.file), keyFormatFromName(options->key.format));
                if (!opensslVerifies(key.get(), digestAlg, readFile(options->in), readFile(options->signature))) {
                    throw MismatchError(mismatch);
                }
                emit(context, Json{{"verified", true}}, [] { std::cout << "Verified OK\n"; });
                // Ends the key file route here, since everything below talks to the token.
                return;
            }
            // This must be built exactly as sign builds it, with the same digest name, or the
            // final comparison fails for a good signature.
            const Bytes expected = digestInfo(digestAlg, digest(digestAlg, readFile(options->in)));
            const Bytes signature = readFile(options->signature);
            const Bytes keyStruct = publicStructFromBlob(publicBlobOf(context, options->key));
            // DataBlob's pointer is not const, hence the cast. `keyStruct` owns the bytes and has
            // to stay alive until the call below is done.
            const DataBlob key{static_cast<uint32_t>(keyStruct.size()), const_cast<uint8_t *>(keyStruct.data())};
            Bytes recovered(KESTRUNE_RSA_BLOCK_SIZE, 0);
            uint32_t length = static_cast<uint32_t>(recovered.size());
            const uint32_t status =
                TS_AsymmetricVerifySign(&key, recovered.data(), &length, signature.data(),
                                        lengthU32(signature.size(), "the signature"), CALG_RSA_SIGN);
            // Bad padding is the device's way of saying the signature is not of this key.
            if (status == KSV_E_BAD_DATA) throw MismatchError(mismatch + " [" + hex32(status) + "]");
            // The bad-data status was dealt with first, so that a wrong signature is reported as a
            // mismatch. Any other failure is reported as an error of the operation, not as a
            // verdict on the signature.
            check(status, "verifying the signature");
            recovered.resize(std::min<size_t>(length, recovered.size()));
            // The whole DigestInfo is compared, so the algorithm named in it must match as well as
            // the hash, and a different length is a mismatch too.
            if (recovered != expected) throw MismatchError(mismatch);
            emit(context, Json{{"verified", true}}, [] { std::cout << "Verified OK\n"; });
        };
    });
}

// The symmetric algorithms by name.
struct Cipher {
    const char *name;
    uint32_t algId;
};
// These names must stay in step with the --alg list in addCipherOptions. That list also has "rsa",
// which is missing here because encrypt and decrypt handle it in a branch of their own.
constexpr Cipher kCiphers[] = {
    {"3des", CALG_3DES},
    {"rc4", CALG_RC4},
    {"block", KESTRUNE_CALG_TOKEN_BLOCK},
    {"block2", KESTRUNE_CALG_TOKEN_BLOCK2},
};

// The parser already limits the names, so the throw is reached only if the two lists drift apart
// or a caller passes "rsa".
uint32_t cipherFromName(const std::string &name) {
    for (const Cipher &cipher : kCiphers) {
        if (name == cipher.name) return cipher.algId;
    }
    throw UsageError("unknown algorithm '" + name + "'");
}

// Largest padding a final step adds: one block of the widest cipher.
constexpr uint32_t kMaxPadding = 16;

// Encrypts or decrypts the whole input in one call; the two directions differ only in the function
// called and the wording of an error. The algorithm name is resolved before the key file is read.
// No login is made here.
Bytes runSymmetric(bool encrypt, const std::string &algorithm, const std::string &keyFile, const Bytes &input) {
    const uint32_t algId = cipherFromName(algorithm);
    common::SecretBytes keyBytes = common::SecretBytes::takeFrom(readFile(keyFile));
    if (keyBytes.empty() || keyBytes.size() > KESTRUNE_MAX_SYMMETRIC_KEY) {
        throw InputError("the key file must hold 1 to 48 key bytes");
    }
    // Only points into `keyBytes`, which therefore has to live until the cipher call returns.
    const DataBlob key{static_cast<uint32_t>(keyBytes.size()), keyBytes.data()};
    const uint32_t inputLength = lengthU32(input.size(), "the input");
    // Keeps input plus padding within 32 bits, since the output length is passed as uint32_t. The
    // longest input accepted is 4294967279 bytes; one byte more and the buffer size would no
    // longer fit.
    if (inputLength > UINT32_MAX - kMaxPadding) throw InputError("the input is too large");
    // Sized for the worst case of PKCS#7, which adds a full block when the input already ends on a
    // block boundary: with 16-byte blocks, 16 input bytes become 32, while 5 become 16.
    Bytes output(static_cast<size_t>(inputLength) + kMaxPadding, 0);
    uint32_t outputLength = static_cast<uint32_t>(output.size());
    static const uint8_t kNothing = 0;  // an empty input still needs a pointer
    const uint8_t *in = input.empty() ? &kNothing : input.data();
    const uint32_t status =
        encrypt ? TS_SymmetricEncrypt(&key, nullptr, 1, in, inputLength, output.data(), &outputLength, algId, 0)
                : TS_SymmetryDecrypt(&key, nullptr, 1, in, inputLength, output.data(), &outputLength, algId, 0);
    check(status, encrypt ? "encrypting" : "decrypting");
    // The buffer was sized with room to spare, so it is cut to the reported length. After a
    // decryption the result is usually shorter than the input, because the padding is gone.
    output.resize(std::min<size_t>(outputLength, output.size()));
    return output;
}

// The block ciphers run in ECB mode, the only mode the token offers: equal
// plaintext blocks give equal ciphertext blocks.
constexpr const char *kEcbWarning =
    "The symmetric block ciphers (3des, block, block2) run in ECB mode with PKCS#7 padding: equal\n"
    "plaintext blocks give equal ciphertext blocks. Use them to exchange data with systems that\n"
    "need these ciphers, not to protect new data.";

struct CipherOptions {
    std::string algorithm = "rsa";
    PublicKeySource key;
    std::string keyFile;
    std::string in;
    std::string out;
};

// Shared by encrypt and decrypt. --key-file cannot be marked as required here, because whether it
// is needed depends on --alg; each action checks it on its symmetric branch.
void addCipherOptions(CLI::App *command, CipherOptions &options) {
    command->add_option("-a,--alg", options.algorithm,
                        "rsa (PKCS#1 v1.5), 3des (triple DES, ECB), rc4 (stream), block or block2 (the token's "
                        "128-bit block ciphers, ECB)")
        ->check(CLI::IsMember({"rsa", "3des", "rc4", "block", "block2"}))
        ->capture_default_str();
    command->add_option("--key-file", options.keyFile, "Symmetric key value (raw bytes), for the symmetric algorithms")
        ->type_name("FILE");
    command->add_option("-i,--in", options.in, "Input file ('-' for standard input)")->type_name("FILE")->required();
    command->add_option("-o,--out", options.out, "Output file ('-' for standard output)")->type_name("FILE")->required();
    command->footer(kEcbWarning);
}

// One RSA operation into a block-sized buffer, cut to the length it reports.
template <typename Operation>
Bytes rsaBlockOutput(Operation operation, const char *doing) {
    Bytes output(KESTRUNE_RSA_BLOCK_SIZE, 0);
    uint32_t length = static_cast<uint32_t>(output.size());
    // `length` goes in as the capacity and comes back as the result's size, and the status is
    // checked before that size is used. A decrypted 5-byte message thus shrinks the block-sized
    // buffer to 5 bytes.
    check(operation(output.data(), &length), doing);
    output.resize(std::min<size_t>(length, output.size()));
    return output;
}

// Plaintext is the owner's alone; ciphertext is shared as any other output.
void writeCipherOutput(Context &context, const CipherOptions &options, const Bytes &output, mode_t ceiling) {
    writeOutput(context, options.out, output, ceiling);
    emit(context, Json{{"algorithm", options.algorithm}, {"file", options.out}, {"bytes", output.size()}},
         [&] { std::cout << output.size() << " bytes written to " << destination(options.out) << '\n'; });
}

// For RSA the public key may come from a container or a file, but the encryption itself is done by
// TS_AsymmetricEncrypt either way. So, unlike verify, a key file does not clear usesToken here.
void addEncrypt(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand(
        "encrypt", "Encrypt with an RSA public key (PKCS#1 v1.5, at most 117 bytes) or a symmetric key on the token");
    auto options = std::make_shared<CipherOptions>();
    addCipherOptions(command, *options);
    addPublicKeySource(command, options->key, "exchange");
    command->callback([&context, options] {
        context.action = [&context, options] {
            const Bytes input = readFile(options->in);
            Bytes output;
            if (options->algorithm == "rsa") {
                const Bytes keyStruct = publicStructFromBlob(publicBlobOf(context, options->key));
                const DataBlob key{static_cast<uint32_t>(keyStruct.size()), const_cast<uint8_t *>(keyStruct.data())};
                // PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block leaves room for
                // 117 bytes of input. The length is not tested here: input that is too long shows
                // up through the status of the call.
                output = rsaBlockOutput(
                    [&](uint8_t *out, uint32_t *length) {
                        return TS_AsymmetricEncrypt(&key, 0, 0, out, length, input.data(),
                                                    lengthU32(input.size(), "the input"), CALG_RSA_KEYX);
                    },
                    "encrypting");
            } else {
                if (options->keyFile.empty()) throw UsageError("symmetric encryption needs --key-file");
                output = runSymmetric(true, options->algorithm, options->keyFile, input);
            }
            writeCipherOutput(context, *options, output, kSharedOutput);
        };
    });
}

// The key options are added one by one instead of through addPublicKeySource, because a private
// key is taken only from a container and --pubkey would make no sense. Of options->key, only the
// container and the type are used.
void addDecrypt(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand(
        "decrypt", "Decrypt with an RSA private key on the token, or with a symmetric key on the token");
    auto options = std::make_shared<CipherOptions>();
    addCipherOptions(command, *options);
    // The type has no default of its own, so it is set before the option is added and then appears
    // in the help.
    options->key.type = "exchange";
    command->add_option("-c,--container", options->key.container, "Container that holds the private key");
    command->add_option("-t,--type", options->key.type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
    command->callback([&context, options] {
        context.action = [&context, options] {
            const Bytes input = readFile(options->in);
            Bytes output;
            if (options->algorithm == "rsa") {
                // Tested before the login, so a command line without a container fails at once.
                if (options->key.container.empty()) throw UsageError("RSA decryption needs --container");
                const UserLogin login(context);
                Record key = privateRecordOf(options->key.container, options->key.type);
                const DataBlob record = key.blob();
                // Capturing by reference is fine here, because rsaBlockOutput calls the lambda
                // before it returns and keeps no copy.
                output = rsaBlockOutput(
                    [&](uint8_t *out, uint32_t *length) {
                        return TS_AsymmetricDecrypt(&record, 0, 0, out, length, input.data(),
                                                    lengthU32(input.size(), "the input"), CALG_RSA_KEYX);
                    },
                    "decrypting");
            } else {
                if (options->keyFile.empty()) throw UsageError("symmetric decryption needs --key-file");
                output = runSymmetric(false, options->algorithm, options->keyFile, input);
            }
            writeCipherOutput(context, *options, output, kPrivateOutput);
        };
    });
}

// Works on local files alone, so it clears usesToken.
void addDigest(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand("digest", "Print the SHA-256, SHA-1 or MD5 digest of files, as sha1sum does");
    // The default here is sha1, unlike sign and verify, which start from sha256.
    auto algorithm = std::make_shared<std::string>("sha1");
    auto files = std::make_shared<std::vector<std::string>>();
    command->add_option("-a,--alg", *algorithm, "sha256, sha1 or md5")
        ->check(CLI::IsMember({"sha256", "sha1", "md5"}))
        ->capture_default_str();
    command->add_option("files", *files, "Files ('-' for standard input)")->required();
    command->callback([&context, algorithm, files] {
        context.usesToken = false;
        context.action = [&context, algorithm, files] {
            const uint32_t algId = digestFromName(*algorithm);
            Json result = Json::array();
            for (const std::string &file : *files) {
                // Each file is read whole and hashed in the order given. In plain mode a line is
                // printed as soon as its digest is ready, so an error on the third file leaves two
                // lines already printed. In JSON mode the array is printed once at the end, so the
                // same error leaves no partial array.
                const std::string hex = toHex(digest(algId, readFile(file)));
                result.push_back({{"file", file}, {"algorithm", *algorithm}, {"digest", hex}});
                // The two spaces between digest and name are the layout that sha1sum and its
                // relatives print and can check.
                if (!context.json) std::cout << hex << "  " << file << '\n';
            }
            if (context.json) printJson(result);
        };
    });
}

void addRandom(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand("random", "Print random bytes from the token's generator, in hex");
    auto count = std::make_shared<uint32_t>(0);
    auto out = std::make_shared<std::string>();
    // The range check keeps zero out, so the starting value of 0 never reaches the action: the
    // option is required.
    command->add_option("count", *count, "Number of bytes (1 to 65536)")->required()->check(CLI::Range(1u, 65536u));
    command->add_option("-o,--out", *out, "Write the raw bytes to FILE instead ('-' for standard output)")
        ->type_name("FILE");
    command->callback([&context, count, out] {
        context.action = [&context, count, out] {
            Bytes bytes(*count, 0);
            // The token gives at most 16 bytes per call.
            for (uint32_t done = 0; done < *count; done += KESTRUNE_MAX_RANDOM) {
                // Asking for 40 bytes takes three calls, of 16, 16 and 8, written at offsets 0, 16
                // and 32. `done` is below the count whenever the body runs, so the subtraction
                // cannot wrap.
                DataBlob blob{std::min(KESTRUNE_MAX_RANDOM, *count - done), bytes.data() + done};
                check(TS_GenRandom(&blob), "reading random bytes");
            }
            if (!out->empty()) {
                // Random bytes are often made to be a key or a nonce.
                writeOutput(context, *out, bytes, kPrivateOutput);
                // Only the count and the destination are reported here. The random values
                // themselves are left out of the message, as they may be a secret.
                emit(context, Json{{"bytes", *count}, {"file", *out}},
                     [&] { std::cout << *count << " random bytes written to " << destination(*out) << '\n'; });
                return;
            }
            emit(context, Json{{"random", toHex(bytes)}}, [&] { std::cout << toHex(bytes) << '\n'; });
        };
    });
}

}  // namespace

// The closures stored by these calls hold `context` by reference, so it must outlive `app` and any
// action taken from it.
void addCryptoCommands(CLI::App &app, Context &context) {
    addSign(app, context);
    addVerify(app, context);
    addEncrypt(app, context);
    addDecrypt(app, context);
    addDigest(app, context);
    addRandom(app, context);
}

}  // namespace kestrune::tool
