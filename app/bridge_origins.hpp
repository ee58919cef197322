// What the bridge has delivered from each other server: the highest sequence number seen per
// origin (a server id and the epoch it drew at start) and topic. A message numbered at or
// below it is a repetition, whatever made the broker send it again (a resend after a lost
// acknowledgement, a restored session, a take-over of the client id); one numbered further
// on than the next leaves a gap, counted as lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

enum class chat_origin_verdict {
    fresh,    // the next message of its origin, or the first one heard from it
    repeated, // delivered before
    after_gap // new, but messages before it never came (counted in *missing)
};

class chat_origins
{
  public:
    // Origins remembered at most; the one heard from least recently is forgotten first.
    explicit chat_origins(size_t max_origins) : max_(max_origins)
    {
    }

    // Records message seq of the origin key; *missing gets the count of a gap before it.
    chat_origin_verdict take(std::string_view key, uint64_t seq, uint64_t *missing);

    size_t size() const
    {
        return by_key_.size();
    }

  private:
    struct origin {
        std::string key;
        uint64_t last_seq;
    };
    size_t max_;
    std::list<origin> recent_; // most recently heard from first
    std::unordered_map<std::string_view, std::list<origin>::iterator> by_key_;
};
