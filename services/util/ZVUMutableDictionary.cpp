/*
 * Keeps values under string keys in an insertion-ordered map that is touched by blocks on one
 * private serial queue. Reads submit a block, wait for it and return a copy; writes capture the
 * shared storage, queue a block and return at once. Both kinds pass through the same queue in
 * order, so a read sees the writes its own thread queued earlier, and no lock is needed. A read
 * made from a block on that queue would wait for itself.
 */
#include "services/util/ZVUMutableDictionary.h"

#include "platform/foundation/InsertionOrderedMap.h"

// A map filled from a server's answer may hold many thousand keys, and is
// emptied in any order: every write and read takes constant time.
struct ZVUMutableDictionary::Storage {
    InsertionOrderedMap<PRMValue> entries;
};

ZVUMutableDictionary::ZVUMutableDictionary()
    : objects_(std::make_shared<Storage>()),
      queue_(DispatchQueue::create("ZVUMutableDictionary")) {}

PRMValue ZVUMutableDictionary::objectForKey(const std::string& key) const {
    return queue_->syncValue([&] {
        // The pointer leads into the map, so the value is copied out before the block ends and a
        // later write can run.
        const PRMValue* found = objects_->entries.find(key);
        return found ? *found : PRMValue();
    });
}

std::size_t ZVUMutableDictionary::count() const {
    return queue_->syncValue([&] { return objects_->entries.size(); });
}

std::vector<std::pair<std::string, PRMValue>> ZVUMutableDictionary::dictionary() const {
    return queue_->syncValue([&] {
        return std::vector<std::pair<std::string, PRMValue>>(objects_->entries.begin(),
                                                             objects_->entries.end());
    });
}

std::string ZVUMutableDictionary::description() const {
    // One snapshot is taken first, so the text is built outside the queue and stays consistent
    // while other threads write.
    auto entries = dictionary();
    std::string out = "{";
    for (const auto& [key, value] : entries) {
        out += "\n    " + key + " = " + value.description() + ";";
    }
    return out + (entries.empty() ? "}" : "\n}");
}

void ZVUMutableDictionary::setObject(PRMValue object, const std::string& key) {
    // Filtered here because the setter below takes nil as an order to remove the key.
    if (object.isNil()) return;
    setObjectForKeyedSubscript(std::move(object), key);
}

void ZVUMutableDictionary::setObjectForKeyedSubscript(PRMValue object, const std::string& key) {
    // The block holds the storage, so writes still queued outlive the map.
    queue_->async([objects = objects_, object = std::move(object), key] {
        if (object.isNil()) {
            objects->entries.remove(key);
        } else {
            objects->entries.set(key, object);
        }
    });
}

void ZVUMutableDictionary::addEntries(std::vector<std::pair<std::string, PRMValue>> entries) {
    queue_->async([objects = objects_, entries = std::move(entries)]() mutable {
        // Makes room for the worst case: 10 entries and 5 pairs reserve 15, even if some keys
        // repeat or some values are nil.
        objects->entries.reserve(objects->entries.size() + entries.size());
        for (auto& [key, object] : entries) {
            if (!object.isNil()) objects->entries.set(std::move(key), std::move(object));
        }
    });
}

void ZVUMutableDictionary::removeObjectForKey(const std::string& key) {
    queue_->async([objects = objects_, key] { objects->entries.remove(key); });
}

void ZVUMutableDictionary::removeAllObjects() {
    queue_->async([objects = objects_] { objects->entries.clear(); });
}
