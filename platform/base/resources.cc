/*
 * Keeps one process-wide map from folded module name, folded type name and id to a view of the
 * registered bytes, behind a reader/writer lock so that lookups can run side by side.
 */
#include "platform/base/resources.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "platform/base/text.h"

namespace zx {
namespace {

using Key = std::tuple<std::string, std::string, uint32_t>;

struct Blocks {
    std::shared_mutex lock;
    std::map<Key, std::span<const uint8_t>> byKey;
};

Blocks& blocks() {
    static Blocks b;
    return b;
}

// Registration and lookup both build their keys here, so "UILIST" and "uilist" meet in one entry.
Key key(std::string_view module, std::string_view type, uint32_t id) {
    return Key{foldCase(module), foldCase(type), id};
}

}  // namespace

void registerResource(std::string_view module, std::string_view type, uint32_t id,
                      std::span<const uint8_t> bytes) {
    auto& b = blocks();
    std::unique_lock lock(b.lock);
    // Stores the span alone, not the bytes; a repeated key takes the later span.
    b.byKey[key(module, type, id)] = bytes;
}

std::optional<std::span<const uint8_t>> findResource(std::string_view module, std::string_view type,
                                                     uint32_t id) {
    auto& b = blocks();
    std::shared_lock lock(b.lock);
    auto it = b.byKey.find(key(module, type, id));
    if (it == b.byKey.end()) return std::nullopt;
    return it->second;
}

}  // namespace zx
