// Helpers shared by the DNS area's source files; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/mbuf.hpp"
#include "util/str.hpp"

// Decodes the name at `at` (inside packet) into dst as vn_dns_uncompress_name does, without a
// parsed message; up to its first pointer the name must lie within avail bytes from `at`.
int dns_decode_name(vn_str packet, const char *at, size_t avail, char *dst, size_t dst_len);
// Whether two dotted names are the same name: ASCII letters compare without case (RFC
// 4343) and a final '.' is ignored.
bool dns_same_name(const char *a, const char *b);
// Bytes the len bytes of dotted text at name take as an encoded name, or -1 when they do
// not encode (empty label inside, label over 63 bytes, name over 255 bytes).
int dns_encoded_name_length(const char *name, size_t len);
// Appends a query for name (recursion desired, class IN) with the given id; the bytes
// appended, or -1 with nothing appended.
int dns_build_query(mbuf *io, const char *name, int query_type, uint16_t id);
// A transaction id nobody can predict.
uint16_t dns_random_id();

// The files the resolver reads: "/etc/hosts" and "/etc/resolv.conf" unless a test points
// them at files of its own.
extern const char *hosts_file_path;
extern const char *resolv_conf_path;
