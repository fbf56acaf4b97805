// cert self-sign|req: X.509 for a key pair on the token, signed on the token.
#include "certificate.h"
#include "commands.h"
#include "confirm.h"
#include "files.h"
#include "output.h"
#include "pin.h"
#include "rsa_formats.h"

#include <iostream>

namespace kestrune::tool {
namespace {

// Both subcommands share these options. `req` never registers --days, --label, --category or
// --force, so its label stays empty and every label branch in runCert is skipped.
struct CertOptions {
    std::string container;
    std::string type = "sign";
    CertificateFields fields;
    std::string out = "-";
    std::string format = "pem";
    std::string label;
    uint32_t category = 0;
    bool force = false;
};

// CLI11 keeps references to the fields of `options` and writes them during parsing, so the object
// must outlive this call; addCertCommand holds it in a shared pointer that the callback copies.
void addCertOptions(CLI::App *command, CertOptions &options, bool request) {
    command->add_option("-c,--container", options.container, "Container that holds the key pair")->required();
    command->add_option("-t,--type", options.type, "Key pair: sign or exchange")
        ->check(CLI::IsMember({"sign", "exchange"}))
        ->capture_default_str();
    command->add_option("--subject", options.fields.subject, "Subject, e.g. /CN=alice/O=Example (default /CN=CONTAINER)");
    // A PKCS#10 request has no validity period; the CA that issues the certificate sets it.
    if (!request) {
        command->add_option("--days", options.fields.days, "Days the certificate is valid")
            ->check(CLI::Range(1L, 36500L))
            ->capture_default_str();
    }
    command->add_option("-o,--out", options.out, "Output file ('-' for standard output)")
        ->type_name("FILE")
        ->capture_default_str();
    command->add_option("-f,--format", options.format, "pem or der")
        ->check(CLI::IsMember({"pem", "der"}))
        ->capture_default_str();
    if (!request) {
        command->add_option("--label", options.label, "Also store the certificate (DER) in the file store under LABEL");
        command->add_option("-C,--category", options.category, "File-store category for --label, 0 to 3")
            ->check(categoryRange())
            ->capture_default_str();
        command->add_flag("--force", options.force,
                          "Go ahead without asking, even if --label replaces a file stored there");
    }
}

void runCert(Context &context, CertOptions &options, bool request) {
    // The default depends on another option, so it can only be filled in after parsing: `-c alice`
    // gives /CN=alice. Writing it back into the options makes the messages and the JSON show the
    // subject really used.
    if (options.fields.subject.empty()) options.fields.subject = "/CN=" + options.container;
    const uint32_t keySpec = keySpecFromName(options.type);
    // Held to the end of the function, so that both the signing and TSCA_ImportFile happen while
    // logged in.
    const UserLogin login(context);
    const KeyPair pair = findPair(options.container, keySpec);
    // Both halves are needed: the public key goes into the encoding and the private key signs it.
    if (!pair.privateKey.present() || !pair.publicKey.present()) {
        throw NotFoundError("container '" + options.container + "' holds no complete " + options.type + " key pair");
    }
    // Asked before anything is signed: a refusal leaves no file either.
    if (!options.label.empty()) {
        confirmLabelReplace(options.force, options.label, options.category,
                            "the certificate for " + options.fields.subject);
    }
    // The public key is exported and turned into an OpenSSL key, while the private key is passed
    // on only as its token record, for signing there.
    const EvpKey publicKey = keyFromPublicBlob(exportPublicBlob(pair.publicKey));
    const Bytes der = request ? certificateRequest(publicKey.get(), pair.privateKey, options.fields)
                              : selfSignedCertificate(publicKey.get(), pair.privateKey, options.fields);
    if (!options.label.empty()) {
        // Set before the import, so that the size is already known for the "token full" hint if
        // check throws.
        context.bytesToStore = der.size();
        check(TSCA_ImportFile(options.label.c_str(), options.category, der.data(), lengthU32(der.size(), "the certificate")),
              "storing the certificate under '" + printable(options.label) + "'");
    }
    // --format affects only this output; the stored copy is DER either way. Since storing comes
    // first, a token that refuses the certificate leaves no output file.
    writeOutput(context, options.out, options.format == "der" ? der : certificatePem(der, request));
    Json result{{"container", options.container}, {"subject", options.fields.subject}, {"file", options.out},
                {"bytes", der.size()}};
    if (!options.label.empty()) result["stored"] = {{"label", options.label}, {"category", options.category}};
    emit(context, result, [&] {
        std::cout << (request ? "certificate request for " : "certificate for ") << options.fields.subject
                  << " written to " << (options.out == "-" ? "standard output" : options.out) << '\n';
        if (!options.label.empty()) {
            std::cout << "stored as '" << printable(options.label) << "' in category " << options.category << '\n';
        }
    });
}

// `request` is the one switch between the two subcommands: it decides which options exist, what is
// built and how the result is worded.
void addCertCommand(CLI::App &group, Context &context, const char *name, const char *description, bool request) {
    auto *command = group.add_subcommand(name, description);
    auto options = std::make_shared<CertOptions>();
    addCertOptions(command, *options, request);
    command->callback([&context, options, request] {
        context.action = [&context, options, request] { runCert(context, *options, request); };
    });
}

}  // namespace

void addCertCommands(CLI::App &app, Context &context) {
    auto *group = app.add_subcommand("cert", "Make an X.509 certificate or request for a key pair, signed on the token");
    group->require_subcommand(1);
    group->fallthrough();
    addCertCommand(*group, context, "self-sign",
                   "Make a self-signed certificate (SHA-256 with RSA) for a container's key pair", false);
    addCertCommand(*group, context, "req", "Make a PKCS#10 certificate request (SHA-256 with RSA) to send to a CA",
                   true);
}

}  // namespace kestrune::tool
