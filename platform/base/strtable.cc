/*
 * Maps module names to views of their string tables under one reader/writer lock, beside a
 * process-wide current module for lookups by id alone.
 */
#include "platform/base/strtable.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace zx {
namespace {

struct Tables {
    std::shared_mutex lock;
    std::map<std::string, std::span<const StringEntry>, std::less<>> byModule;
    std::string current;
};

Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

void registerStrings(std::string_view module, std::span<const StringEntry> table) {
    auto& t = tables();
    std::unique_lock lock(t.lock);
    t.byModule[std::string(module)] = table;
}

std::string loadString(std::string_view module, uint32_t id) {
    auto& t = tables();
    std::shared_lock lock(t.lock);
    auto it = t.byModule.find(module);
    if (it == t.byModule.end()) return {};
    // The first entry with the id wins; a null text reads as empty.
    for (const auto& e : it->second)
        if (e.id == id) return e.text ? e.text : "";
    return {};
}

void setCurrentStringModule(std::string_view module) {
    auto& t = tables();
    std::unique_lock lock(t.lock);
    t.current = module;
}

std::string loadString(uint32_t id) {
    // Copies the name and unlocks before calling the other overload, since one thread must not
    // lock a shared_mutex it already holds.
    std::string module;
    {
        auto& t = tables();
        std::shared_lock lock(t.lock);
        module = t.current;
    }
    return loadString(module, id);
}

}  // namespace zx
