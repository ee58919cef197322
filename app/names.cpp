// The name index. Only named users are in it: users without a name are found by going
// through the connections, since most users of a large chat may be nameless and an index of
// them would cost memory for every idle user while private messages to nobody in particular
// are rare.
#include "names.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// A name's holders, in the order they took it.
std::unordered_map<std::string, std::vector<vn_connection *>> s_holders;

void remove_holder(vn_connection *c)
{
    if (c->name[0] == '\0')
        return;
    auto it = s_holders.find(c->name);
    if (it == s_holders.end())
        return;
    std::vector<vn_connection *> &v = it->second;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == c) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (v.empty())
        s_holders.erase(it);
}

} // namespace

void chat_name_copy(char *dst, const char *src, size_t n)
{
    size_t len = 0;
    while (len < n && len < VN_CHAT_NAME_MAX && src[len] != '\0')
        len++;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

void chat_names_set(vn_connection *c, const char *src, size_t n)
{
    remove_holder(c);
    chat_name_copy(c->name, src, n);
    if (c->name[0] != '\0')
        s_holders[c->name].push_back(c);
}

void chat_names_forget(vn_connection *c)
{
    remove_holder(c);
    c->name[0] = '\0';
}

void chat_names_each(vn_mgr *mgr, const char *name, void (*fn)(vn_connection *c, void *arg),
                     void *arg)
{
    if (name[0] != '\0') {
        auto it = s_holders.find(name);
        if (it == s_holders.end())
            return;
        for (vn_connection *c : it->second)
            fn(c, arg);
        return;
    }
    for (vn_connection *c = vn_next(mgr, nullptr); c != nullptr; c = vn_next(mgr, c))
        if ((c->flags & VN_F_IS_WEBSOCKET) && c->name[0] == '\0')
            fn(c, arg);
}
