// A chained hash table from 32-bit keys to values. The bucket count is fixed
// when the table is created; a key lands in the chain of bucket
// key % bucketCount, and each chain keeps its nodes in insertion order. The
// table owns its nodes and the values stored in them. Not guarded: the owner
// serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kestrune::keys {

// Outcomes of the table operations.
enum class TableStatus : uint32_t {
    Ok = 0,
    OutOfMemory = 1,
    NotFound = 3,
};

template <typename Value>
class ChainedTable {
public:
    // A table of `bucketCount` empty chains; null if that memory cannot be
    // had or `bucketCount` is 0.
    [[nodiscard]] static std::unique_ptr<ChainedTable> create(uint32_t bucketCount) noexcept {
        if (bucketCount == 0) return nullptr;
        try {
            return std::make_unique<ChainedTable>(Created{}, bucketCount);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }

    struct Created {};  // only create() makes tables
    ChainedTable(Created, uint32_t bucketCount) : buckets_(bucketCount) {}
    ChainedTable(const ChainedTable &) = delete;
    ChainedTable &operator=(const ChainedTable &) = delete;

    // Unlinks chain by chain so that a long chain is not freed by recursion.
    ~ChainedTable() {
        for (auto &head : buckets_) {
            while (head) head = std::move(head->next);
        }
    }

    // Insert `key`, or replace the value of the node that already holds it
    // (the entry count is then unchanged). The node is allocated before the
    // chain is walked, so running out of memory changes nothing.
    [[nodiscard]] TableStatus insert(uint32_t key, Value value) {
        std::unique_ptr<Node> node;
        try {
            node = std::make_unique<Node>(Node{std::move(value), key, indexOf(key), nullptr});
        } catch (const std::bad_alloc &) {
            return TableStatus::OutOfMemory;
        }
        std::unique_ptr<Node> *link = &buckets_[node->bucketIndex];
        for (; *link; link = &(*link)->next) {
            if ((*link)->key == key) {
                (*link)->value = std::move(node->value);
                return TableStatus::Ok;
            }
        }
        *link = std::move(node);
        ++entryCount_;
        return TableStatus::Ok;
    }

    // The value stored under `key`, or null.
    [[nodiscard]] Value *find(uint32_t key) {
        for (Node *node = buckets_[indexOf(key)].get(); node; node = node->next.get()) {
            if (node->key == key) return &node->value;
        }
        return nullptr;
    }
    [[nodiscard]] const Value *find(uint32_t key) const { return const_cast<ChainedTable *>(this)->find(key); }

    // Unlink and free the first node that holds `key`.
    [[nodiscard]] TableStatus remove(uint32_t key) {
        for (std::unique_ptr<Node> *link = &buckets_[indexOf(key)]; *link; link = &(*link)->next) {
            if ((*link)->key == key) {
                std::unique_ptr<Node> removed = std::move(*link);
                *link = std::move(removed->next);
                --entryCount_;
                return TableStatus::Ok;
            }
        }
        return TableStatus::NotFound;
    }

    [[nodiscard]] uint32_t bucketCount() const { return static_cast<uint32_t>(buckets_.size()); }
    [[nodiscard]] uint32_t entryCount() const { return entryCount_; }

    // The keys of one chain, head first.
    [[nodiscard]] std::vector<uint32_t> chainKeys(uint32_t bucketIndex) const {
        std::vector<uint32_t> keys;
        for (const Node *node = buckets_.at(bucketIndex).get(); node; node = node->next.get()) keys.push_back(node->key);
        return keys;
    }

private:
    struct Node {
        Value value;
        uint32_t key;
        uint32_t bucketIndex;  // key % bucketCount, recorded at insertion
        std::unique_ptr<Node> next;
    };

    [[nodiscard]] uint32_t indexOf(uint32_t key) const { return key % static_cast<uint32_t>(buckets_.size()); }

    std::vector<std::unique_ptr<Node>> buckets_;
    uint32_t entryCount_ = 0;
};

}  // namespace kestrune::keys
