// The bridge's outbox: messages in the order their users sent them, each with the packet
// identifier it was first published with, until the broker acknowledges it.
#include "bridge_outbox.hpp"

bool chat_outbox::add(std::string payload, bool is_private, double now)
{
    size_t cost = payload.size() + VN_CHAT_OUTBOX_ENTRY_COST;
    if (cost > max_bytes_ - bytes_ || bytes_ > max_bytes_)
        return false;
    chat_outbox_entry e;
    e.payload = std::move(payload);
    e.is_private = is_private;
    e.queued_at = now;
    entries_.push_back(std::move(e));
    bytes_ += cost;
    return true;
}

void chat_outbox::pop_front()
{
    chat_outbox_entry &e = entries_.front();
    if (e.packet_id != 0 && !e.acked)
        by_id_.erase(e.packet_id);
    bytes_ -= e.payload.size() + VN_CHAT_OUTBOX_ENTRY_COST;
    entries_.pop_front();
    front_number_++;
    if (next_ > 0)
        next_--;
}

size_t chat_outbox::expire(double now)
{
    size_t dropped = 0;
    while (!entries_.empty() && now - entries_.front().queued_at > max_age_) {
        if (!entries_.front().acked)
            dropped++;
        pop_front();
    }
    return dropped;
}

uint16_t chat_outbox::free_packet_id()
{
    // At most max_in_flight identifiers are taken, far fewer than the 65,535 there are.
    do {
        last_id_ = static_cast<uint16_t>(last_id_ == 0xffff ? 1 : last_id_ + 1);
    } while (by_id_.count(last_id_) != 0);
    return last_id_;
}

chat_outbox_entry *chat_outbox::next(size_t max_in_flight)
{
    while (next_ < entries_.size() && entries_[next_].acked)
        next_++;
    if (next_ >= entries_.size())
        return nullptr;
    chat_outbox_entry &e = entries_[next_];
    // A message sent before keeps its identifier: the broker may have taken it already and
    // knows it by that identifier.
    if (e.packet_id == 0) {
        if (by_id_.size() >= max_in_flight)
            return nullptr;
        e.packet_id = free_packet_id();
        by_id_[e.packet_id] = front_number_ + next_;
    }
    return &e;
}

void chat_outbox::sent(chat_outbox_entry *e, double now)
{
    e->sent_at = now;
    next_++;
}

bool chat_outbox::ack(uint16_t packet_id)
{
    auto it = by_id_.find(packet_id);
    if (it == by_id_.end())
        return false;
    size_t index = static_cast<size_t>(it->second - front_number_);
    by_id_.erase(it);
    if (index >= entries_.size())
        return false;
    entries_[index].acked = true;
    while (!entries_.empty() && entries_.front().acked)
        pop_front();
    return true;
}

void chat_outbox::connection_lost()
{
    for (size_t i = 0; i < next_ && i < entries_.size(); i++) {
        chat_outbox_entry &e = entries_[i];
        if (!e.acked && e.sent_at > 0) {
            e.resent = true;
            e.sent_at = 0;
        }
    }
    next_ = 0;
}

double chat_outbox::oldest_unacked_sent_at() const
{
    return entries_.empty() ? 0 : entries_.front().sent_at;
}

size_t chat_outbox::unacked() const
{
    size_t n = 0;
    for (const chat_outbox_entry &e : entries_)
        n += e.acked ? 0 : 1;
    return n;
}
