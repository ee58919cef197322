// The name index: a hash table of chains of users, linked through each user's user_data
// (which the chat uses for nothing else), so that a named user costs the index no more than
// its share of the bucket array. Only named users are in it: users without a name are found
// by going through the connections, since most users of a large chat may be nameless, and
// private messages to nobody in particular are rare.
#include "names.hpp"

#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace
{

// Buckets: a power of two, at least as many as named users. Each holds the first user of its
// chain, and a user's user_data the next one.
std::vector<vn_connection *> s_buckets;
size_t s_named = 0;

vn_connection *next_of(const vn_connection *c)
{
    return static_cast<vn_connection *>(c->user_data);
}

size_t bucket_of(const char *name, size_t num_buckets)
{
    return std::hash<std::string_view>{}(name) & (num_buckets - 1);
}

void link(vn_connection *c, std::vector<vn_connection *> &buckets)
{
    vn_connection *&head = buckets[bucket_of(c->name, buckets.size())];
    c->user_data = head;
    head = c;
}

void grow()
{
    std::vector<vn_connection *> bigger(s_buckets.empty() ? 64 : 2 * s_buckets.size(), nullptr);
    for (vn_connection *head : s_buckets) {
        for (vn_connection *c = head, *next; c != nullptr; c = next) {
            next = next_of(c);
            link(c, bigger);
        }
    }
    s_buckets.swap(bigger);
}

void unlink(vn_connection *c)
{
    if (c->name[0] == '\0' || s_buckets.empty())
        return;
    vn_connection *&head = s_buckets[bucket_of(c->name, s_buckets.size())];
    vn_connection *prev = nullptr;
    for (vn_connection *p = head; p != nullptr; prev = p, p = next_of(p)) {
        if (p != c)
            continue;
        if (prev == nullptr)
            head = next_of(c);
        else
            prev->user_data = c->user_data;
        c->user_data = nullptr;
        s_named--;
        return;
    }
}

} // namespace

void chat_names_set(vn_connection *c, const char *src, size_t n)
{
    unlink(c);
    chat_name_copy(c->name, src, n);
    if (c->name[0] == '\0')
        return;
    if (s_named >= s_buckets.size())
        grow();
    link(c, s_buckets);
    s_named++;
}

void chat_names_forget(vn_connection *c)
{
    unlink(c);
    c->name[0] = '\0';
}

void chat_names_each(vn_mgr *mgr, const char *name, void (*fn)(vn_connection *c, void *arg),
                     void *arg)
{
    if (name[0] != '\0') {
        if (s_buckets.empty())
            return;
        for (vn_connection *c = s_buckets[bucket_of(name, s_buckets.size())]; c != nullptr;
             c = next_of(c))
            if (strcmp(c->name, name) == 0)
                fn(c, arg);
        return;
    }
    for (vn_connection *c = vn_next(mgr, nullptr); c != nullptr; c = vn_next(mgr, c))
        if ((c->flags & VN_F_IS_WEBSOCKET) && c->name[0] == '\0')
            fn(c, arg);
}
