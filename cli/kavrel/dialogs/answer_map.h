#pragma once
// The answers to one question request: question text -> answer text, entries in the order in
// which their texts first appear, the answer given last for a text winning.

#include "platform/json.h"

#include <cstddef>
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

    // Stores `answer` under `question`: a new entry goes last, an existing one keeps its place.
    void set(std::string_view question, std::string answer) {
        for (auto& entry : entries_) {
            if (entry.first == question) {
                entry.second = std::move(answer);
                return;
            }
        }
        entries_.emplace_back(std::string(question), std::move(answer));
    }

    std::optional<std::string> get(std::string_view question) const {
        for (const auto& entry : entries_) {
            if (entry.first == question) return entry.second;
        }
        return std::nullopt;
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    // A JSON object with the entries in order (the `answers` of the reply frame).
    platform::Json to_json() const {
        platform::Json object = platform::Json::object();
        for (const auto& [question, answer] : entries_) object[question] = answer;
        return object;
    }

    friend bool operator==(const AnswerMap&, const AnswerMap&) = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace zelkor::kavrel
