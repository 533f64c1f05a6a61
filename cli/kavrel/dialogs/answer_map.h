#pragma once
// The answers to one question request: question text -> answer text, entries in the order in
// which their texts first appear, the answer given last for a text winning.

#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::kavrel {

class AnswerMap {
public:
    using Entry = std::pair<std::string, std::string>;

    AnswerMap() = default;
    AnswerMap(std::initializer_list<Entry> entries) {
        for (const auto& [question, answer] : entries) set(question, answer);
    }

    // Room for `count` entries, made at once (a request may ask many questions).
    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (count * 2 > slots_.size()) rehash(count * 2);
    }

    // Stores `answer` under `question`: a new entry goes last, an existing one keeps its place.
    void set(std::string_view question, std::string answer) {
        if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        const std::size_t slot = slot_of(question);
        if (slots_[slot] != 0) {
            entries_[slots_[slot] - 1].second = std::move(answer);
            return;
        }
        entries_.emplace_back(std::string(question), std::move(answer));
        slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    }

    std::optional<std::string> get(std::string_view question) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint32_t entry = slots_[slot_of(question)];
        if (entry == 0) return std::nullopt;
        return entries_[entry - 1].second;
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    // A JSON object with the entries in order (the `answers` of the reply frame).
    platform::Json to_json() const {
        platform::Json object = platform::Json::object();
        // The texts are distinct: each entry goes last as it is, without a look-up.
        auto& members = object.get_ref<platform::Json::object_t&>();
        members.reserve(entries_.size());
        for (const auto& [question, answer] : entries_) members.Container::emplace_back(question, answer);
        return object;
    }

    friend bool operator==(const AnswerMap& a, const AnswerMap& b) { return a.entries_ == b.entries_; }

private:
    // The slot of `question`'s entry, or the free slot where it would go.
    std::size_t slot_of(std::string_view question) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = std::hash<std::string_view>{}(question) & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t entry = slots_[slot];
            if (entry == 0 || entries_[entry - 1].first == question) return slot;
        }
    }

    // At least `wanted` slots (a power of two), the entries placed anew.
    void rehash(std::size_t wanted) {
        std::size_t size = 16;
        while (size < wanted) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) slots_[slot_of(entries_[i].first)] = static_cast<std::uint32_t>(i + 1);
    }

    std::vector<Entry> entries_;
    // The entries by their texts' hashes: each slot the number of an entry (from 1) or 0, at most
    // half of them taken, so that a look-up takes a few steps however many questions there are.
    std::vector<std::uint32_t> slots_;
};

}  // namespace zelkor::kavrel
