// file put|get|rm|ls: the token's labelled file store.
#include "commands.h"
#include "confirm.h"
#include "files.h"
#include "output.h"
#include "pin.h"

#include <iostream>

namespace kestrune::tool {
namespace {

constexpr const char *kCategories =
    "The file store: four categories, 0 to 3, each with room for ten labels. A label (1 to 63\n"
    "bytes) names one file within its category; the same label may be used in another category.\n"
    "The token gives the categories no meaning: use them to keep kinds of files apart, e.g.\n"
    "0 certificates, 1 CA certificates, 2 other files, 3 application data. Category 0 is the default.";

// Shared by put, get and rm. The path is the source for put and the destination for get; rm leaves
// it empty.
struct FileOptions {
    uint32_t category = 0;
    std::string label;
    std::string path;
    bool force = false;
};

void addLabelOptions(CLI::App *command, FileOptions &options) {
    command->add_option("-C,--category", options.category, "Category, 0 to 3 (see 'kestrune file --help')")
        ->check(categoryRange())
        ->capture_default_str();
    command->add_option("-l,--label", options.label, "Label, 1 to 63 bytes")
        ->required()
        ->check([](const std::string &label) {
            // CLI11 takes an empty string as approval and any other as the error text. size()
            // counts bytes, not characters, so an accented letter in UTF-8 uses two or more of the
            // 63. The message spells out the limit and has to change along with
            // KESTRUNE_MAX_LABEL.
            return label.empty() || label.size() > KESTRUNE_MAX_LABEL ? std::string("a label has 1 to 63 bytes")
                                                                      : std::string();
        });
}

std::string where(const FileOptions &options) {
    return "'" + printable(options.label) + "' in category " + std::to_string(options.category);
}

void addPut(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("put", "Store a file on the token under a label");
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The callback's shared pointer keeps them alive until then and on into the action.
    auto options = std::make_shared<FileOptions>();
    addLabelOptions(command, *options);
    command->add_option("-i,--in", options->path, "File to store ('-' for standard input)")
        ->type_name("FILE")
        ->required();
    command->add_flag("--force", options->force, "Go ahead without asking, even if it replaces a file stored there");
    command->callback([&context, options] {
        // Parsing only records the work here; no file is read and no token is touched until the
        // action is run.
        context.action = [&context, options] {
            // Reading comes before the login, so an unreadable file ends the command before the
            // token is involved.
            const Bytes data = readFile(options->path);
            // Set before the calls that can fail, so that roomCondition can compare it with the
            // free space when explaining a failure.
            context.bytesToStore = data.size();
            static const uint8_t kNothing = 0;  // an empty file still needs a pointer
            // The login object lives to the end of the action and so spans both the question about
            // replacing and the import.
            const UserLogin login(context);
            confirmLabelReplace(options->force, options->label, options->category, "'" + options->path + "'");
            check(TSCA_ImportFile(options->label.c_str(), options->category, data.empty() ? &kNothing : data.data(),
                                  lengthU32(data.size(), "the file")),
                  "storing " + where(*options));
            emit(context, Json{{"category", options->category}, {"label", options->label}, {"bytes", data.size()}},
                 [&] { std::cout << data.size() << " bytes stored as " << where(*options) << '\n'; });
        };
    });
}

// Asks twice: a call with a null buffer yields the length, a second one fills a buffer of that
// size. An empty file is complete after the first call.
Bytes readStoredFile(const FileOptions &options) {
    uint32_t length = 0;
    check(TSCA_ExportFile(options.label.c_str(), options.category, nullptr, &length), "reading " + where(options));
    Bytes data(length, 0);
    if (length > 0) {
        check(TSCA_ExportFile(options.label.c_str(), options.category, data.data(), &length),
              "reading " + where(options));
        // The second call may report a shorter length than the first; trimming keeps padding zeros
        // out of the result.
        data.resize(length);
    }
    return data;
}

void addGet(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("get", "Read the file stored under a label");
    auto options = std::make_shared<FileOptions>();
    addLabelOptions(command, *options);
    command->add_option("-o,--out", options->path, "Output file ('-' for standard output)")
        ->type_name("FILE")
        ->required();
    command->callback([&context, options] {
        context.action = [&context, options] {
            // Both export calls sit inside the one function passed on, so the length and the data
            // are read under the same login state.
            const Bytes data = withLoginIfNeeded(context, [&] { return readStoredFile(*options); });
            // What the token keeps may be private: the owner's alone.
            writeOutput(context, options->path, data, kPrivateOutput);
            // With "-" the file's bytes are the standard output, and a summary would be mixed into
            // them.
            if (options->path != "-") {
                emit(context,
                     Json{{"category", options->category},
                          {"label", options->label},
                          {"bytes", data.size()},
                          {"file", options->path}},
                     [&] { std::cout << data.size() << " bytes written to " << options->path << '\n'; });
            }
        };
    });
}

void addRemove(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("rm", "Delete the file stored under a label");
    auto options = std::make_shared<FileOptions>();
    addLabelOptions(command, *options);
    command->add_flag("--force", options->force, "Go ahead without asking, even if it deletes a file (always)");
    command->callback([&context, options] {
        context.action = [&context, options] {
            const UserLogin login(context);
            // The question has to come before the delete call, which is the point of no return;
            // --force is passed along to it.
            confirmLabelDelete(options->force, options->label, options->category);
            check(TSCA_DeleteFile(options->label.c_str(), options->category), "deleting " + where(*options));
            emit(context, Json{{"category", options->category}, {"label", options->label}, {"deleted", true}},
                 [&] { std::cout << "deleted " << where(*options) << '\n'; });
        };
    });
}

void addList(CLI::App &group, Context &context) {
    auto *command = group.add_subcommand("ls", "List the labels of one category, or of all four");
    // -1 stands for "no category given"; the range check admits 0 to 3 only, so a user cannot
    // enter it.
    auto category = std::make_shared<int>(-1);
    command->add_option("-C,--category", *category, "Category, 0 to 3 (default: all)")->check(categoryRange());
    command->callback([&context, category] {
        context.action = [&context, category] {
            Json result = Json::array();
            Table table({"CATEGORY", "LABEL", "BYTES"});
            // Without -C the range runs over all categories, 0 to 3; with -C 2 both ends are 2 and
            // the loops run once.
            const uint32_t first = *category < 0 ? 0 : static_cast<uint32_t>(*category);
            const uint32_t last = *category < 0 ? KESTRUNE_CATEGORY_COUNT - 1 : first;
            // Labels of all chosen categories are gathered first, in one step under the login
            // helper, and laid out afterwards.
            const auto listings = withLoginIfNeeded(context, [&] {
                std::vector<std::vector<std::string>> all;
                for (uint32_t c = first; c <= last; ++c) all.push_back(storedLabels(c));
                return all;
            });
            for (uint32_t c = first; c <= last; ++c) {
                // Listings are counted from the first category asked for: with -C 2, category 2 is
                // at index 0.
                for (const std::string &label : listings[c - first]) {
                    uint32_t size = 0;
                    // A null buffer asks for the size only. A failure here does not end the
                    // listing: the entry stays, without "bytes" in the JSON and with "?" in the
                    // table.
                    const uint32_t status = TSCA_ExportFile(label.c_str(), c, nullptr, &size);
                    Json entry{{"category", c}, {"label", label}};
                    if (status == TS_OK) entry["bytes"] = size;
                    result.push_back(entry);
                    table.add({std::to_string(c), printable(label), status == TS_OK ? std::to_string(size) : "?"});
                }
            }
            emit(context, result, [&] { table.print(); });
        };
    });
}

}  // namespace

void addFileCommands(CLI::App &app, Context &context) {
    auto *group = app.add_subcommand("file", "Store, read, delete and list files on the token by label");
    group->footer(kCategories);
    group->require_subcommand(1);
    // Lets options unknown to this group be tried on the parent command. CLI11 subcommands take
    // this setting over when they are created, so it has to be set before the four are added.
    group->fallthrough();
    addPut(*group, context);
    addGet(*group, context);
    addRemove(*group, context);
    addList(*group, context);
}

}  // namespace kestrune::tool
