// What one process's searches see of a SoftHSM2 token while other processes
// log in and write to it: SoftHSM2's module opened directly, every process
// an application of its own, as the device's processes are.
//
//   search_under_writers <token label> <pin> <what writers do> <writers> <rounds>
//     what writers do: "login" (C_Login / C_Logout), "write" (objects made,
//     changed and destroyed under one login) or "both"
//
// A known public object and a known private object are made first. Then the
// writers run, each `rounds` times, and every writer also makes one object it
// keeps; meanwhile one process without a login searches for the public
// object, and one logged in for the private one, again and again. Printed:
// the searches, how many answered an error, how many answered CKR_OK with no
// object although it exists, and how many of the kept objects a fresh
// process finds at the end. Exit code 0 when every search found its object
// and nothing was lost, 1 otherwise, 2 when the program could not run.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST *p11 = nullptr;
CK_BBOOL yes = CK_TRUE;
CK_OBJECT_CLASS dataClass = CKO_DATA;
char application[] = "search_under_writers";

struct Settings {
    std::string token;
    std::string pin;
    std::string work;
    int writers = 0;
    int rounds = 0;
};

// The searchers: one without a login and one logged in, each with the module
// initialised once; and one that initialises the module afresh for every
// search, as each new process of the device does.
constexpr int kSearchers = 3;
constexpr int kFreshSearchers = 4;  // processes that initialise afresh
constexpr int kMaxWriters = 64;

// What the searchers count, in memory shared by the processes of this
// program only (made before the fork, never by name).
struct Counts {
    std::atomic<bool> writersDone{false};
    std::atomic<long> searches[kSearchers];
    std::atomic<long> errors[kSearchers];
    std::atomic<long> misses[kSearchers];
    // Of the fresh searches that found nothing: found at a search made again
    // within 1.5 s, and never found in that time.
    std::atomic<long> foundAgain{0};
    std::atomic<long> neverFound{0};
    std::atomic<long> longestWaitUs{0};
    // The fresh searcher's logins: answered CKR_USER_PIN_NOT_INITIALIZED
    // (the token says it has no user PIN), and any other refusal.
    std::atomic<long> logins{0};
    std::atomic<long> loginsWithoutPin{0};
    std::atomic<long> loginsRefused{0};
    std::atomic<long> loginsStillWithoutPin{0};  // after 1.5 s of logins made again
    std::atomic<bool> kept[kMaxWriters];  // the writer's kept object was made (CKR_OK)
    std::atomic<long> writerFailures{0};
    std::atomic<long> busyLogins{0};  // CKR_GENERAL_ERROR, made again
};

// Says the first few failures of a process, and counts them all.
bool check(CK_RV rv, const char *what) {
    static int said = 0;
    if (rv == CKR_OK) return true;
    if (++said <= 3) std::fprintf(stderr, "search_under_writers: %s: CKR 0x%lX\n", what, static_cast<unsigned long>(rv));
    return false;
}

// A moment's pause between two tries of a call the token refused as busy.
void pause() { ::usleep(1000); }

// The slot of the token labelled `label`, if the module lists it now.
bool findSlot(const std::string &label, CK_SLOT_ID &slot) {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    std::string padded = label;
    padded.resize(sizeof CK_TOKEN_INFO{}.label, ' ');
    for (CK_ULONG i = 0; i < count && i < 16; ++i) {
        CK_TOKEN_INFO info{};
        CK_RV rv = CKR_GENERAL_ERROR;
        for (int tries = 0; tries < 1000 && rv == CKR_GENERAL_ERROR; ++tries, pause())
            rv = p11->C_GetTokenInfo(slots[i], &info);
        if (rv != CKR_OK || std::memcmp(info.label, padded.data(), sizeof info.label) != 0) continue;
        slot = slots[i];
        return true;
    }
    return false;
}

// The module, initialised in this process, and a R/W session on the token.
// SoftHSM2 leaves out a token it could not read at C_Initialize (another
// process was rewriting it), until the next C_Initialize.
bool openToken(const std::string &label, CK_SESSION_HANDLE &session) {
    void *module = ::dlopen(SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    using GetList = CK_RV (*)(CK_FUNCTION_LIST **);
    const auto getList = reinterpret_cast<GetList>(::dlsym(module, "C_GetFunctionList"));
    if (!getList || !check(getList(&p11), "C_GetFunctionList")) return false;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slot = 0;
    for (int tries = 0; tries < 1000; ++tries, pause()) {
        if (!check(p11->C_Initialize(&args), "C_Initialize")) return false;
        if (findSlot(label, slot)) {
            CK_RV rv = CKR_GENERAL_ERROR;
            for (int opens = 0; opens < 1000 && rv == CKR_GENERAL_ERROR; ++opens, pause())
                rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            return check(rv, "C_OpenSession");
        }
        (void)p11->C_Finalize(nullptr);
    }
    std::fprintf(stderr, "search_under_writers: no token \"%s\"\n", label.c_str());
    return false;
}

// SoftHSM2 answers CKR_GENERAL_ERROR to a login while another process
// rewrites the token's own file; such a login is counted and made again.
bool login(CK_SESSION_HANDLE session, const std::string &pin, std::atomic<long> *busy = nullptr) {
    std::string copy = pin;
    for (int tries = 0; tries < 1000; ++tries) {
        const CK_RV rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(copy.data()), copy.size());
        if (rv != CKR_GENERAL_ERROR) return check(rv, "C_Login");
        if (busy) ++*busy;
        pause();
    }
    return check(CKR_GENERAL_ERROR, "C_Login");
}

std::vector<CK_ATTRIBUTE> match(const std::string &label, CK_BBOOL &isPrivate) {
    return {{CKA_CLASS, &dataClass, sizeof dataClass},
            {CKA_APPLICATION, application, std::strlen(application)},
            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
            {CKA_PRIVATE, &isPrivate, sizeof isPrivate}};
}

bool create(CK_SESSION_HANDLE session, const std::string &label, CK_BBOOL &isPrivate, CK_OBJECT_HANDLE &object) {
    std::vector<CK_ATTRIBUTE> attributes = match(label, isPrivate);
    attributes.push_back({CKA_TOKEN, &yes, sizeof yes});
    attributes.push_back({CKA_MODIFIABLE, &yes, sizeof yes});
    std::string value(64, 'v');
    attributes.push_back({CKA_VALUE, value.data(), value.size()});
    return check(p11->C_CreateObject(session, attributes.data(), attributes.size(), &object), "C_CreateObject");
}

// CKR_OK with the number of objects found, or the search's error.
CK_RV count(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> attributes, CK_ULONG &found) {
    found = 0;
    if (const CK_RV rv = p11->C_FindObjectsInit(session, attributes.data(), attributes.size()); rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG got = 0;
    CK_RV rv = CKR_OK;
    while ((rv = p11->C_FindObjects(session, batch, 64, &got)) == CKR_OK && got > 0 && got <= 64) found += got;
    (void)p11->C_FindObjectsFinal(session);
    return rv;
}

long microsecondsSince(const timespec &start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
}

// A new application for every search: C_Initialize, the search, and where it
// found nothing, the same search again until it finds the object or 1.5 s
// have passed; then C_Finalize.
int runFreshSearcher(const Settings &settings, Counts &counts) {
    const int which = 2;
    CK_BBOOL isPublic = CK_FALSE;
    while (!counts.writersDone.load()) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (!openToken(settings.token, session)) return 2;
        CK_ULONG found = 0;
        const CK_RV rv = count(session, match("known public", isPublic), found);
        ++counts.searches[which];
        if (rv != CKR_OK) ++counts.errors[which];
        if (rv == CKR_OK && found == 0) {
            ++counts.misses[which];
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            while (found == 0 && microsecondsSince(start) < 1500000L) {
                pause();
                (void)count(session, match("known public", isPublic), found);
            }
            const long waited = microsecondsSince(start);
            ++(found ? counts.foundAgain : counts.neverFound);
            long longest = counts.longestWaitUs.load();
            while (found && waited > longest && !counts.longestWaitUs.compare_exchange_weak(longest, waited)) {
            }
        }
        // Then a login, as a new process of the device makes next.
        std::string pin = settings.pin;
        CK_RV login = CKR_GENERAL_ERROR;
        for (int tries = 0; tries < 1500 && login == CKR_GENERAL_ERROR; ++tries, pause())
            login = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size());
        ++counts.logins;
        if (login == CKR_USER_PIN_NOT_INITIALIZED) {
            ++counts.loginsWithoutPin;
            // The same login again for 1.5 s, in the same initialisation.
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            while (login == CKR_USER_PIN_NOT_INITIALIZED && microsecondsSince(start) < 1500000L) {
                pause();
                login = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size());
            }
            if (login == CKR_USER_PIN_NOT_INITIALIZED) ++counts.loginsStillWithoutPin;
        } else if (login != CKR_OK) {
            ++counts.loginsRefused;
        }
        (void)p11->C_Finalize(nullptr);
    }
    return 0;
}

int runSearcher(const Settings &settings, Counts &counts, int which) {
    if (which == 2) return runFreshSearcher(settings, counts);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openToken(settings.token, session)) return 2;
    CK_BBOOL isPrivate = which == 1 ? CK_TRUE : CK_FALSE;
    if (which == 1 && !login(session, settings.pin, &counts.busyLogins)) return 2;
    const std::string label = which == 1 ? "known private" : "known public";
    while (!counts.writersDone.load()) {
        CK_ULONG found = 0;
        const CK_RV rv = count(session, match(label, isPrivate), found);
        ++counts.searches[which];
        if (rv != CKR_OK) ++counts.errors[which];
        else if (found == 0) ++counts.misses[which];
    }
    (void)p11->C_Finalize(nullptr);
    return 0;
}

int runWriter(const Settings &settings, Counts &counts, const std::string &mode, int number) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openToken(settings.token, session)) return 2;
    const bool logins = mode != "write";
    const bool writes = mode != "login";
    if (!login(session, settings.pin, &counts.busyLogins)) return 2;
    CK_BBOOL isPrivate = CK_FALSE;
    CK_OBJECT_HANDLE kept = CK_INVALID_HANDLE;
    if (create(session, "kept " + std::to_string(number), isPrivate, kept))
        counts.kept[number] = true;
    else
        ++counts.writerFailures;
    for (int round = 0; round < settings.rounds; ++round) {
        if (logins) {
            (void)p11->C_Logout(session);
            if (!login(session, settings.pin, &counts.busyLogins)) ++counts.writerFailures;
        }
        if (writes) {
            CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
            if (!create(session, "scratch " + std::to_string(number), isPrivate, object)) {
                ++counts.writerFailures;
                continue;
            }
            std::string label = "scratch " + std::to_string(number) + " changed";
            CK_ATTRIBUTE changed{CKA_LABEL, label.data(), label.size()};
            if (!check(p11->C_SetAttributeValue(session, object, &changed, 1), "C_SetAttributeValue"))
                ++counts.writerFailures;
            if (!check(p11->C_DestroyObject(session, object), "C_DestroyObject")) ++counts.writerFailures;
        }
    }
    (void)p11->C_Finalize(nullptr);
    return 0;
}

// In a process of its own, so that this one never initialises the module
// before it forks.
template <typename Body>
int inChild(Body &&body) {
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
    return WEXITSTATUS(status);
}

int makeKnownObjects(const Settings &settings) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openToken(settings.token, session) || !login(session, settings.pin)) return 2;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_BBOOL isPublic = CK_FALSE;
    CK_BBOOL isPrivate = CK_TRUE;
    if (!create(session, "known public", isPublic, object) || !create(session, "known private", isPrivate, object))
        return 2;
    (void)p11->C_Finalize(nullptr);
    return 0;
}

// How many of the writers' kept objects that were made a fresh process
// does not find.
int lostObjects(const Settings &settings, const Counts &counts) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openToken(settings.token, session)) return -1;
    int lost = 0;
    CK_BBOOL isPublic = CK_FALSE;
    for (int writer = 0; writer < settings.writers; ++writer) {
        CK_ULONG objects = 0;
        const CK_RV rv = count(session, match("kept " + std::to_string(writer), isPublic), objects);
        if (counts.kept[writer] && (rv != CKR_OK || objects != 1)) ++lost;
    }
    (void)p11->C_Finalize(nullptr);
    return lost;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: search_under_writers TOKEN PIN login|write|both WRITERS ROUNDS\n");
        return 2;
    }
    Settings settings{argv[1], argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5])};
    if ((settings.work != "login" && settings.work != "write" && settings.work != "both") || settings.writers < 1 || settings.writers > kMaxWriters ||
        settings.rounds < 1)
        return 2;
    if (inChild([&] { return makeKnownObjects(settings); }) != 0) return 2;

    void *shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 2;
    Counts &counts = *new (shared) Counts();

    std::vector<pid_t> searchers;
    for (int searcher = 0; searcher < kSearchers + kFreshSearchers - 1; ++searcher) {
        const int which = std::min(searcher, kSearchers - 1);
        const pid_t pid = ::fork();
        if (pid < 0) return 2;
        if (pid == 0) ::_exit(runSearcher(settings, counts, which));
        searchers.push_back(pid);
    }
    std::vector<pid_t> writers;
    for (int number = 0; number < settings.writers; ++number) {
        const pid_t pid = ::fork();
        if (pid < 0) return 2;
        if (pid == 0) ::_exit(runWriter(settings, counts, settings.work, number));
        writers.push_back(pid);
    }
    bool ran = true;
    for (const pid_t pid : writers) {
        int status = 0;
        ran = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran;
    }
    counts.writersDone = true;
    for (const pid_t pid : searchers) {
        int status = 0;
        ran = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran;
    }
    if (!ran) return 2;
    const int lost = inChild([&] { return lostObjects(settings, counts); });
    int made = 0;
    for (int writer = 0; writer < settings.writers; ++writer) made += counts.kept[writer] ? 1 : 0;
    bool clean = lost == 0 && counts.writerFailures == 0;
    static const char *const kNames[kSearchers] = {"public object, no login       ", "private object, logged in     ",
                                                   "public object, fresh C_Initialize"};
    for (int which = 0; which < kSearchers; ++which) {
        std::printf("%s: %ld searches, %ld errors, %ld found nothing\n", kNames[which],
                    counts.searches[which].load(), counts.errors[which].load(), counts.misses[which].load());
        clean = clean && counts.errors[which] == 0 && counts.misses[which] == 0;
    }
    std::printf("  of those found nothing: found by a search made again %ld (after %ld us at most), never in 1.5 s %ld\n",
                counts.foundAgain.load(), counts.longestWaitUs.load(), counts.neverFound.load());
    std::printf("  logins after them: %ld, %ld answered \"user PIN not initialised\" (%ld of them still after 1.5 s of "
                "logins made again), %ld refused otherwise\n",
                counts.logins.load(), counts.loginsWithoutPin.load(), counts.loginsStillWithoutPin.load(),
                counts.loginsRefused.load());
    clean = clean && counts.loginsWithoutPin == 0 && counts.loginsRefused == 0;
    std::printf("writers (%s): %d, %ld failed calls, %ld busy logins made again; kept objects made %d, lost %d\n",
                settings.work.c_str(), settings.writers, counts.writerFailures.load(), counts.busyLogins.load(), made,
                lost);
    return clean ? 0 : 1;
}
