// The store's change counter: a small file beside the store that every
// commit of a token moves, so that a process can tell that nobody changed
// the store since it last looked without starting an SQLite read
// transaction (whose file locks cost more than the rest of a signature's
// checks together).
//
// The file `<store>-changes` holds a magic number and a 64-bit value. The
// value moves twice around each commit, both times forwards:
//
//   beginCommit  while the writer holds SQLite's write lock, before COMMIT:
//                to a new odd value (a commit is under way)
//   endCommit    after COMMIT has returned: from that odd value to the next
//                even one, unless another writer has begun since
//
// So an even value means that no commit has begun since the last one
// completed, and a value that a process saw even, then checked the store
// against, still stands for that store as long as it reads the same value:
// any commit that begins later moves it for good. A writer that dies
// between its two steps leaves the value odd, which nobody trusts, until
// the next commit settles it. Nothing here is a lock: no process waits for
// another, and a reader that cannot trust the counter reads the store.
//
// Memory ordering: both steps are sequentially consistent read-modify-writes
// on the shared page (lock-free 64-bit atomics are address-free, so they
// order accesses between processes as between threads). beginCommit comes
// before the COMMIT's own stores to the WAL index, and endCommit after them,
// so a reader whose acquire load sees an end value sees the commit in any
// read transaction it starts afterwards. No fsync is needed: the value only
// speaks about what live processes hold in memory, and after a crash of the
// machine no process holds anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ksvsoft {

class ChangeCounter {
public:
    // The counter beside the store `storeName` in `folder`, a descriptor of
    // the store's folder after its checks (it is duplicated). The file is
    // made when missing. A file that fails the checks every store file passes
    // (a regular file of the effective user, no group or other bits, not a
    // link), or has the wrong size or magic, is not used: readers then read
    // the store every time, and the reason goes to standard error once.
    // On Windows there is no counter file: null, and readers read the store.
    [[nodiscard]] static std::unique_ptr<ChangeCounter> open(int folder, const std::string &storeName,
                                                             const std::string &storePath);

    ChangeCounter(const ChangeCounter &) = delete;
    ChangeCounter &operator=(const ChangeCounter &) = delete;
    ~ChangeCounter();

    // The value, when it may stand for the store as last checked: an even
    // value of the file the store's name still links to. nullopt: no usable
    // file, a file unlinked since, or a commit under way. Safe from any
    // thread; one fstat and one load.
    [[nodiscard]] std::optional<uint64_t> settledValue() const;

    // Around every commit of the process's store connection. beginCommit is
    // called with SQLite's write lock held and the process's token lock held
    // alone; false means that a usable counter exists that this process
    // cannot move, and the commit must not happen (others would not hear of
    // it). endCommit follows the COMMIT, whatever it answered.
    [[nodiscard]] bool beginCommit();
    void endCommit();

    struct View;  // one mapping of one counter file

private:
    ChangeCounter(int folder, std::string name, std::string storePath);

    // The writer's view of the file the name links to now, opened or made
    // when the one it had is gone; false when there is one it cannot use.
    [[nodiscard]] bool refreshWriterView();
    // Gives up the writer's view, marking its file untrusted for good when
    // `retire`; the reader's view is not trusted again.
    void dropWriterView(bool retire);
    // Maps the writer's file for the readers too, where they have no file
    // yet (and so never trusted another).
    void adoptReaderView();

    int folder_;
    std::string name_;
    std::string storePath_;
    std::unique_ptr<View> reader_;
    std::unique_ptr<View> writer_;
    uint64_t begun_ = 0;  // the odd value of the commit under way, 0: none
    bool readerTrusted_ = true;
    bool complained_ = false;
};

}  // namespace ksvsoft
