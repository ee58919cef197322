// The highest sequence number delivered per origin, in a bounded table that forgets the
// origin heard from least recently.
#include "bridge_origins.hpp"

chat_origin_verdict chat_origins::take(std::string_view key, uint64_t seq, uint64_t *missing)
{
    *missing = 0;
    auto it = by_key_.find(key);
    if (it == by_key_.end()) {
        // The first message heard from an origin: whatever came before it was sent before
        // this server listened.
        if (by_key_.size() >= max_) {
            by_key_.erase(recent_.back().key);
            recent_.pop_back();
        }
        recent_.push_front(origin{std::string(key), seq});
        by_key_.emplace(recent_.front().key, recent_.begin());
        return chat_origin_verdict::fresh;
    }
    origin &o = *it->second;
    recent_.splice(recent_.begin(), recent_, it->second);
    if (seq <= o.last_seq)
        return chat_origin_verdict::repeated;
    uint64_t gap = seq - o.last_seq - 1;
    o.last_seq = seq;
    if (gap == 0)
        return chat_origin_verdict::fresh;
    *missing = gap;
    return chat_origin_verdict::after_gap;
}
