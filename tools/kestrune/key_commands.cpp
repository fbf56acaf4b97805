// key gen|show|export|import|destroy|gen-secret.
#include "commands.h"
#include "confirm.h"
#include "files.h"
#include "listing.h"
#include "output.h"
#include "pin.h"
#include "rsa_formats.h"
#include "token.h"

#include <openssl/crypto.h>

#include <iostream>

namespace kestrune::tool {
namespace {

// Options shared by the commands that name a key pair.
struct PairOptions {
    // The commands that use this struct mark the option required, so the parser has set it before
    // an action reads it.
    std::string container;
    // One of the two names the parser's IsMember check lets through; keySpecFromName turns it into
    // the number the library calls take.
    std::string type = "sign";
    // Set only where addForce binds it: export shares this struct without offering the flag, so
    // there it stays false.
    bool force = false;
};

// The parser keeps a reference to `force`, so the caller passes a variable that outlives parsing.
// `what` completes the help sentence: destroy's "destroys keys (always)" gives "Go ahead without
// asking, even if it destroys keys (always)".
void addForce(CLI::App *command, bool &force, const char *what) {
    command->add_flag("--force", force, std::string("Go ahead without asking, even if it ") + what);
}

// A new pair replaces the one a container holds: only when asked.
void confirmReplace(bool force, const std::string &container, uint32_t keySpec) {
    // With no pair of this kind in the container nothing can be lost, so neither a question nor
    // --force is needed. A pair of the other kind does not count.
    if (!holdsPair(container, keySpec)) return;
    const std::string type = keySpecName(keySpec);
    confirmOrRefuse(force, "container '" + container + "' already holds a " + type + " key pair",
                    "Replace the " + type + " key pair of container '" + container + "'? The old one is lost.");
}

// Binds the options to the fields of `options` by reference, so the callers keep that struct in a
// shared_ptr which their callbacks hold too.
void addPairOptions(CLI::App *command, PairOptions &options) {
    command->add_option("-c,--container", options.container, "Container name")->required();
    command->add_option("-t,--type", options.type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
}

// An absent record becomes JSON null, so the "public" and "private" members are present in the
// result even for a container without that key.
Json recordJson(const Record &record) {
    if (!record.present()) return nullptr;
    const KeyRecord fields = record.fields();
    Json json{{"algorithm", hex32(fields.algId)},
              {"algorithmName", algorithmName(fields.algId)},
              {"bits", fields.bitLength},
              {"public", fields.isPublic == 1},
              {"onToken", fields.onDevice == 1}};
    // The record carries one useful locator: an object id for a key on the device, otherwise a
    // handle into the software key table. Only the one that applies is written.
    if (fields.onDevice) {
        json["objectId"] = hex32(fields.objectId);
    } else {
        json["softKeyHandle"] = fields.softKeyHandle;
    }
    return json;
}

// Adds exactly one row of four cells, matching the KEY, ALGORITHM, BITS, OBJECT headings of the
// callers. An absent key shows dashes, and a software key with handle 3 shows "software #3" as its
// object.
void addRecordRow(Table &table, const std::string &role, const Record &record) {
    if (!record.present()) {
        table.add({role, "-", "-", "-"});
        return;
    }
    const KeyRecord fields = record.fields();
    table.add({role, algorithmName(fields.algId), std::to_string(fields.bitLength),
               fields.onDevice ? hex32(fields.objectId) : "software #" + std::to_string(fields.softKeyHandle)});
}

// Shared by gen and the private key import. Builds the JSON result and, as a closure, the table
// for a reader, and leaves emit to deal with both; the closure refers to the arguments, which
// outlive the call.
void printPair(const Context &context, const std::string &container, uint32_t keySpec, const KeyPair &pair) {
    const std::string type = keySpecName(keySpec);
    const Json result{{"container", container},
                      {"type", type},
                      {"public", recordJson(pair.publicKey)},
                      {"private", recordJson(pair.privateKey)}};
    emit(context, result, [&] {
        Table table({"KEY", "ALGORITHM", "BITS", "OBJECT"});
        addRecordRow(table, type + " public", pair.publicKey);
        addRecordRow(table, type + " private", pair.privateKey);
        std::cout << "container " << container << '\n';
        table.print();
    });
}

void addGen(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("gen", "Generate a 1024-bit RSA key pair in a container (made if missing)");
    // Shared ownership, because the parser writes into these fields and the action reads them long
    // after this function has returned. The callback and the action each hold a copy of the
    // pointer.
    auto options = std::make_shared<PairOptions>();
    addPairOptions(command, *options);
    addForce(command, options->force, "replaces the container's key pair of that type");
    command->callback([&context, options] {
        // Parsing only stores the action. main runs it later, after it has applied the token
        // settings given as options, so nothing here may touch the token while the command line is
        // still being read.
        context.action = [&context, options] {
            const uint32_t keySpec = keySpecFromName(options->type);
            // Lives to the end of the action, so the look at the old pair, the making of the
            // container, the generation and the cleanup after a failure all fall under one login.
            const UserLogin login(context);
            // Comes before the first change to the token: a user who declines has neither a new
            // container nor a lost pair.
            confirmReplace(options->force, options->container, keySpec);
            // Set before the calls that store something, since main hands this context to
            // explainFailure when a TokenError leaves the action.
            context.storesKeyPair = true;
            // Remembers whether this run made the container. One that was there before is left
            // alone if the generation fails, even when it holds no keys.
            const bool made = createContainerIfMissing(options->container);
            KeyPair pair;
            try {
                pair = generatePair(options->container, keySpec);
            } catch (const TokenError &) {
                // Takes back the container this run made, so a failed generation does not leave an
                // empty one behind. The rethrow then passes on the token's own error for main to
                // report.
                if (made) destroyIfEmpty(options->container);
                throw;
            }
            printPair(context, options->container, keySpec, pair);
        };
    });
}

void addShow(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("show", "Show the key records of a container");
    auto container = std::make_shared<std::string>();
    command->add_option("-c,--container", *container, "Container name")->required();
    command->callback([&context, container] {
        context.action = [&context, container] {
            // Unlike gen, which logs in up front, a lookup goes through withLoginIfNeeded. The
            // closure holds just the read, so running it again changes nothing on the token.
            const ContainerKeys keys = withLoginIfNeeded(context, [&] { return findContainer(*container); });
            const Json result{
                {"container", *container},
                {"sign", {{"public", recordJson(keys.sign.publicKey)}, {"private", recordJson(keys.sign.privateKey)}}},
                {"exchange",
                 {{"public", recordJson(keys.exchange.publicKey)}, {"private", recordJson(keys.exchange.privateKey)}}}};
            // Prints four rows whatever the container holds: a missing key keeps its row, with
            // dashes, just as the JSON keeps its member with null.
            emit(context, result, [&] {
                Table table({"KEY", "ALGORITHM", "BITS", "OBJECT"});
                addRecordRow(table, "sign public", keys.sign.publicKey);
                addRecordRow(table, "sign private", keys.sign.privateKey);
                addRecordRow(table, "exchange public", keys.exchange.publicKey);
                addRecordRow(table, "exchange private", keys.exchange.privateKey);
                std::cout << "container " << *container << '\n';
                table.print();
            });
        };
    });
}

// Holds the pair options as a member so that addPairOptions can fill them the same way as for gen.
struct ExportOptions {
    PairOptions pair;
    std::string format = "pem";
    std::string out = "-";
};

void addExport(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("export", "Export a public key as PEM, DER or a public key blob");
    auto options = std::make_shared<ExportOptions>();
    addPairOptions(command, options->pair);
    command->add_option("-f,--format", options->format, "pem, der or blob")
        ->check(CLI::IsMember({"pem", "der", "blob"}))
        ->capture_default_str();
    command->add_option("-o,--out", options->out, "Output file ('-' for standard output)")
        ->type_name("FILE")
        ->capture_default_str();
    command->callback([&context, options] {
        context.action = [&context, options] {
            const uint32_t keySpec = keySpecFromName(options->pair.type);
            const KeyFormat format = keyFormatFromName(options->format);
            // The library gives a public key out only as a blob, so the blob is fetched first
            // whatever format was asked for.
            const Bytes blob =
                withLoginIfNeeded(context, [&] { return containerPublicBlob(options->pair.container, keySpec); });
            // A blob is written just as the library gave it; PEM and DER take the way through an
            // OpenSSL key. The temporary key lives until the end of this full expression, so the
            // pointer from get() stays valid during the encoding.
            const Bytes encoded =
                format == KeyFormat::Blob ? blob : encodePublicKey(keyFromPublicBlob(blob).get(), format);
            // Must come before emit: for "-" it tells the context that standard output carries the
            // key, and the message below then goes to standard error instead of mixing with the
            // data.
            writeOutput(context, options->out, encoded);
            {
                emit(context,
                     Json{{"container", options->pair.container},
                          {"type", options->pair.type},
                          {"format", options->format},
                          {"file", options->out}},
                     [&] {
                         std::cout << "public key written to "
                                   << (options->out == "-" ? "standard output" : options->out) << '\n';
                     });
            }
        };
    });
}

struct ImportOptions {
    // Empty if the option is absent, which is an error only for a private key; importPrivate
    // checks it.
    std::string container;
    std::string type = "sign";
    std::string in;
    std::string format = "auto";
    bool publicOnly = false;
    bool force = false;
};

// Decodes the file before logging in, so an unreadable key file fails without a PIN being asked
// for. The login then covers both the question about an old pair and the import itself.
void importPrivate(const Context &context, const ImportOptions &options, uint32_t keySpec, ByteView file) {
    if (options.container.empty()) throw UsageError("importing a private key needs --container");
    // The blob names its algorithm, which has to fit the kind of pair: a signature pair gets
    // CALG_RSA_SIGN, an exchange pair CALG_RSA_KEYX.
    const uint32_t algId = keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    // Wiped on every path out, a refused login's exception included.
    common::SecretBytes blob = privateBlobFromFile(file, keyFormatFromName(options.format), algId);
    // Zero-filled records of the full record size serve as output buffers. The blobs below refer
    // to their bytes, so what the library writes shows up in `pair`, which must outlive the call.
    KeyPair pair{Record{Bytes(KESTRUNE_KEY_RECORD_SIZE, 0)}, Record{Bytes(KESTRUNE_KEY_RECORD_SIZE, 0)}};
    DataBlob in{static_cast<uint32_t>(blob.size()), blob.data()};
    DataBlob publicKey = pair.publicKey.blob();
    DataBlob privateKey = pair.privateKey.blob();
    // Declared outside the block so that the result outlives the login: the block ends the login
    // object first, and only then is the status checked and the pair printed.
    uint32_t status = TS_OK;
    {
        const UserLogin login(context);
        confirmReplace(options.force, options.container, keySpec);
        status = TS_ImportPrivateKey(options.container.c_str(), &in, keySpec, &publicKey, &privateKey);
    }
    check(status, "importing the private key into container '" + options.container + "'");
    printPair(context, options.container, keySpec, pair);
}

// A public key goes into the library's software key table, which lives as
// long as the process: the record is usable for the rest of this run only.
void importPublic(const Context &context, const ImportOptions &options, uint32_t keySpec, ByteView file) {
    // Same choice as in importPrivate: the key kind decides which algorithm the blob is marked
    // with.
    const uint32_t algId = keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    const Bytes blob = publicBlobFromFile(file, keyFormatFromName(options.format), algId);
    Record record{Bytes(KESTRUNE_KEY_RECORD_SIZE, 0)};
    // DataBlob has a pointer to non-const bytes for input and output alike, hence the cast; here
    // it is the input.
    const DataBlob in{static_cast<uint32_t>(blob.size()), const_cast<uint8_t *>(blob.data())};
    DataBlob out = record.blob();
    check(TS_ImportPublicKey(&in, keySpec, &out), "importing the public key");
    // Reads the key back from the record just made and compares it byte for byte with the blob
    // sent in. A difference is reported as "roundTrip": false or "DIFFERS" and does not make the
    // command fail.
    const Bytes exported = exportPublicBlob(record);
    const Json result{{"type", keySpecName(keySpec)}, {"record", recordJson(record)}, {"roundTrip", exported == blob}};
    emit(context, result, [&] {
        Table table({"KEY", "ALGORITHM", "BITS", "OBJECT"});
        addRecordRow(table, std::string(keySpecName(keySpec)) + " public", record);
        table.print();
        std::cout << "the software key table keeps the key for this run only; exported again it "
                  << (exported == blob ? "matches" : "DIFFERS") << '\n';
    });
}

void addImport(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand(
        "import", "Import a private key (PEM, DER or private key blob) into a container, or a public key");
    auto options = std::make_shared<ImportOptions>();
    // Not marked required, because a public key goes into no container. importPrivate refuses an
    // empty name instead.
    command->add_option("-c,--container", options->container, "Container name (private keys)");
    command->add_option("-t,--type", options->type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
    command->add_option("-i,--in", options->in, "Key file")->type_name("FILE")->required();
    command->add_option("-f,--format", options->format, "auto, pem, der or blob")
        ->check(CLI::IsMember({"auto", "pem", "der", "blob"}))
        ->capture_default_str();
    command->add_flag("--public", options->publicOnly,
                      "Import a public key into the software key table (for this run only)");
    addForce(command, options->force, "replaces the container's key pair of that type");
    command->callback([&context, options] {
        // Set while parsing, not inside the action: main's runAction tests usesToken before it
        // calls the action, and would otherwise already have demanded a device and a store.
        if (options->publicOnly) context.usesToken = false;
        context.action = [&context, options] {
            const uint32_t keySpec = keySpecFromName(options->type);
            // The bytes go into a SecretBytes at once, before it matters which import follows,
            // since the file may hold a private key.
            const common::SecretBytes file = common::SecretBytes::takeFrom(readFile(options->in));
            if (options->publicOnly) {
                importPublic(context, *options, keySpec, file);
            } else {
                importPrivate(context, *options, keySpec, file);
            }
        };
    });
}

void addDestroy(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand(
        "destroy", "Destroy one key pair of a container (--type), or the whole container with its keys");
    auto container = std::make_shared<std::string>();
    // Stays empty when --type is not given, and that is what selects the whole container; the
    // check admits only the two names, so no default may be set here.
    auto type = std::make_shared<std::string>();
    auto force = std::make_shared<bool>(false);
    command->add_option("-c,--container", *container, "Container name")->required();
    command->add_option("-t,--type", *type, "Destroy only this key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}));
    addForce(command, *force, "destroys keys (always)");
    command->callback([&context, container, type, force] {
        context.action = [&context, container, type, force] {
            // Worded to fit both the question and the refusal: for container A without a type the
            // question reads "Destroy container 'A' and its keys? This cannot be undone."
            const std::string what = type->empty() ? "container '" + *container + "' and its keys"
                                                   : "the " + *type + " key pair of container '" + *container + "'";
            if (type->empty()) {
                // Here the login comes first, as the lookup and the destruction both run under it.
                // The branch for one pair below asks first and logs in only once the user has
                // agreed.
                const UserLogin login(context);
                // Ask only about what is there: a missing container says so.
                (void)findContainer(*container);
                confirmOrRefuse(*force, "destroying " + what, "Destroy " + what + "? This cannot be undone.");
                check(TS_DestroyContainer(container->c_str()), "destroying container '" + *container + "'");
                emit(context, Json{{"container", *container}, {"destroyed", "container"}},
                     [&] { std::cout << "container " << *container << " destroyed\n"; });
                return;
            }
            const uint32_t keySpec = keySpecFromName(*type);
            KeyPair pair = findPair(*container, keySpec);
            // TS_DestroyKey takes one record to name the pair. The private key's record is
            // preferred, and the public one stands in when there is no private key. The reference
            // and the blob both point into `pair`, which therefore has to live until the call is
            // done.
            Record &record = pair.privateKey.present() ? pair.privateKey : pair.publicKey;
            DataBlob blob = record.blob();
            confirmOrRefuse(*force, "destroying " + what, "Destroy " + what + "? This cannot be undone.");
            const UserLogin login(context);
            check(TS_DestroyKey(&blob), "destroying the " + *type + " key pair of container '" + *container + "'");
            emit(context, Json{{"container", *container}, {"destroyed", *type}},
                 [&] { std::cout << *type << " key pair of container " << *container << " destroyed\n"; });
        };
    });
}

void addGenSecret(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("gen-secret", "Have the token generate a symmetric key value into a file");
    // Defaults to 24 bytes. The range check keeps the value between 1 and
    // KESTRUNE_MAX_SYMMETRIC_KEY, so the buffer allocated from it is never empty or oversized.
    auto length = std::make_shared<uint32_t>(24);
    auto out = std::make_shared<std::string>();
    auto force = std::make_shared<bool>(false);
    command->add_option("-l,--length", *length, "Key length in bytes (1 to 48)")
        ->check(CLI::Range(1u, KESTRUNE_MAX_SYMMETRIC_KEY))
        ->capture_default_str();
    command->add_option("-o,--out", *out, "Output file, written with mode 0600 ('-' for standard output)")
        ->type_name("FILE")
        ->required();
    addForce(command, *force, "replaces an existing file");
    command->callback([&context, length, out, force] {
        context.action = [&context, length, out, force] {
            // Asked before the key is generated, so a refusal leaves the old file as it was and no
            // new key value has been made.
            if (regularFileExists(*out)) {
                confirmOrRefuse(*force, "'" + *out + "' exists", "Replace the key file '" + *out + "'?");
            }
            // The library fills this buffer in place through the blob, which gives its exact
            // length and address; no second copy of the key is made here.
            common::SecretBytes key(*length);
            DataBlob blob{*length, key.data()};
            check(TS_GenSymmetricKey(0, &blob, *length), "generating a symmetric key");
            // Limits the file to its owner, also when it replaces one with a wider mode. As in
            // export, this comes before emit so that a key sent to standard output is not mixed
            // with the message.
            writeOutput(context, *out, key, 0600);
            emit(context, Json{{"length", *length}, {"file", *out}},
                 [&] { std::cout << *length << "-byte key written to " << *out << '\n'; });
        };
    });
}

// "SHA256:" and the hex SHA-256 of the key's DER SubjectPublicKeyInfo, as
// `openssl pkey -pubin -outform DER | sha256sum` gives it.
std::string fingerprintOf(const Record &publicKey) {
    // Goes from record to blob to OpenSSL key to DER, because the hash is taken over the standard
    // encoding and not the library's blob. The 32 hash bytes give 64 hex digits, so the text is 71
    // characters long.
    const EvpKey key = keyFromPublicBlob(exportPublicBlob(publicKey));
    return "SHA256:" + toHex(sha256Of(encodePublicKey(key.get(), KeyFormat::Der)));
}

void addList(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand(
        "ls", "List the containers and the key pairs each holds, with each public key's SHA-256 fingerprint");
    command->callback([&context] {
        context.action = [&context] {
            // A device may keep its container records for the user's eyes only.
            const std::optional<std::vector<std::string>> names =
                withLoginIfNeeded(context, [] { return listContainers(); });
            // No value means that the device library offers no listing, which is a refusal with
            // exit status 1. An empty list is a proper answer: a token without containers.
            if (!names) {
                throw TokenRefusal("this token's device library cannot list its containers: look one up by name "
                                   "with `kestrune key show -c NAME`");
            }
            // Made an array from the start, so that a token without containers gives [] and not
            // null.
            Json result = Json::array();
            Table table({"CONTAINER", "PAIR", "BITS", "FINGERPRINT"});
            for (const std::string &name : *names) {
                // The library names a container by a C string: one whose name
                // holds a zero byte is listed, never looked up as another.
                if (name.find('\0') != std::string::npos) {
                    // The table shows the name through printable, while the JSON keeps it as it
                    // is. "reachable" is written only for such names, with false.
                    table.add({printable(name), "-", "-", "-"});
                    result.push_back({{"container", name}, {"pairs", Json::array()}, {"reachable", false}});
                    continue;
                }
                // Each container is looked up on its own, as the listing gives names only.
                const ContainerKeys keys = withLoginIfNeeded(context, [&] { return findContainer(name); });
                Json pairs = Json::array();
                for (const uint32_t keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
                    const KeyPair &pair = keys.pair(keySpec);
                    // Both the bit length and the fingerprint come from the public key's record,
                    // so a pair without one has nothing to show and is left out.
                    if (!pair.publicKey.present()) continue;
                    const std::string fingerprint = fingerprintOf(pair.publicKey);
                    const uint32_t bits = pair.publicKey.fields().bitLength;
                    pairs.push_back({{"type", keySpecName(keySpec)}, {"bits", bits}, {"fingerprint", fingerprint}});
                    table.add({printable(name), keySpecName(keySpec), std::to_string(bits), fingerprint});
                }
                // A container without a pair to show still gets one row, with dashes, so that it
                // does not vanish from the table.
                if (pairs.empty()) table.add({printable(name), "-", "-", "-"});
                result.push_back({{"container", name}, {"pairs", pairs}});
            }
            // Printed only after the last container has been read: a failure on the way ends in an
            // error and not in a listing that looks complete.
            emit(context, result, [&] { table.print(); });
        };
    });
}

}  // namespace

// The group demands exactly one subcommand. fallthrough lets global options such as --json stand
// after the command, and is set before the subcommands are added because CLI11 hands the setting
// down to each new one.
void addKeyCommands(CLI::App &app, Context &context) {
    auto *group = app.add_subcommand("key", "Generate, list, show, export, import and destroy keys");
    group->require_subcommand(1);
    group->fallthrough();
    addGen(*group, context);
    addShow(*group, context);
    addExport(*group, context);
    addImport(*group, context);
    addDestroy(*group, context);
    addGenSecret(*group, context);
    addList(*group, context);
}

}  // namespace kestrune::tool
