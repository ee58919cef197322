// The bridge's outbox: every message this server publishes waits here, from the moment its
// user sent it until the broker has acknowledged it (PUBACK), across lost connections and
// reconnections. The outbox is bounded in bytes and in age: a message that does not fit, or
// that has waited too long, is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

// What one message costs the outbox beside its payload (the record, the deque's share).
inline constexpr size_t VN_CHAT_OUTBOX_ENTRY_COST = 64;

struct chat_outbox_entry {
    std::string payload; // what goes to the broker: the message with its origin in front
    bool is_private = false;
    double queued_at = 0;   // when the user sent it
    double sent_at = 0;     // when it last went out; 0 = not on the current connection
    uint16_t packet_id = 0; // given when it first goes out, kept for every resend
    bool resent = false;    // went out on an earlier connection: sent again with DUP set
    bool acked = false;
};

class chat_outbox
{
  public:
    chat_outbox(size_t max_bytes, double max_age) : max_bytes_(max_bytes), max_age_(max_age)
    {
    }

    // Takes a message; false (the message is dropped and counted) when it does not fit.
    bool add(std::string payload, bool is_private, double now);
    // Drops what has waited longer than the age bound; returns how many.
    size_t expire(double now);
    // The next message to go out on the current connection, with its packet identifier
    // assigned, or null when none is waiting or max_in_flight are unacknowledged. The
    // caller sends it and then calls sent().
    chat_outbox_entry *next(size_t max_in_flight);
    void sent(chat_outbox_entry *e, double now);
    // The broker acknowledged packet_id; false when no message waits for that identifier.
    bool ack(uint16_t packet_id);
    // The connection is gone: whatever it did not acknowledge goes out again on the next.
    void connection_lost();
    // When the oldest message still unacknowledged on this connection went out; 0 if none.
    double oldest_unacked_sent_at() const;
    // A packet identifier that no message in flight has, for another packet (SUBSCRIBE).
    uint16_t unused_packet_id()
    {
        return free_packet_id();
    }
    // Messages the broker has not acknowledged.
    size_t unacked() const;

    size_t bytes() const
    {
        return bytes_;
    }
    size_t size() const
    {
        return entries_.size();
    }
    size_t in_flight() const
    {
        return by_id_.size();
    }

  private:
    void pop_front();
    uint16_t free_packet_id();

    size_t max_bytes_;
    double max_age_;
    std::deque<chat_outbox_entry> entries_;
    uint64_t front_number_ = 0;                    // number of entries_.front()
    size_t next_ = 0;                              // index of the next entry to send
    std::unordered_map<uint16_t, uint64_t> by_id_; // packet id -> entry number, in flight
    uint16_t last_id_ = 0;
    size_t bytes_ = 0;
};
