// The resolver's shared UDP sockets: a few per name server, each carrying the queries of many
// lookups, told apart by their ids. Not part of the public interface.
//
// Why shared: a socket of its own per lookup costs socket(), connect() and close() beside the
// sendto() and recvfrom() of the query itself. What a socket per lookup bought was a fresh
// random source port for every query; a shared socket keeps what makes a forged reply hard:
// - Every socket is connected to its server, so the kernel drops datagrams from any other
//   address or port, and its local port is the kernel's random choice.
// - A socket carries at most kLookupsPerSocket lookups and takes new ones for at most
//   kSocketMaxAgeSecs; then it is retired (it closes once its last lookup is over) and a
//   fresh socket on a fresh random port takes its place. A port is thus worth learning for a
//   short while only.
// - Every lookup on a socket has an id of its own, drawn at random, and asks its name in
//   random letter case (DNS 0x20); a reply counts only when it carries the id and echoes the
//   name in exactly those letters.
// A blind forger must hit a port in use, an id in use on it and the letter case of that
// lookup's name: with M lookups in flight over S sockets, a forged datagram succeeds with the
// chance (S / ports) * ((M / S) / 65536) * 2^-letters = M / (ports * 65536) * 2^-letters, where
// a socket per lookup gives M / (ports * 65536). So it needs at least as many guesses, and
// 2^letters times as many for a name with that many letters. What is given up: a port stays in
// use for up to kLookupsPerSocket lookups instead of one, so one learnt by other means (a
// side channel of the host) leaves the forger the id and the letter case to guess for that
// time.
#pragma once

#include <cstddef>

#include "core/mgr.hpp"
#include "dns/resolve.hpp"

// A socket takes this many lookups, then a fresh one takes over.
inline constexpr unsigned kLookupsPerSocket = 128;
// New lookups are spread over this many sockets per name server.
inline constexpr unsigned kSocketsPerServer = 4;
// A socket takes new lookups for this long after it opened.
inline constexpr double kSocketMaxAgeSecs = 10.0;

// Binds the lookup (whose connection's sa names its server) to a shared socket of that server,
// opening one when needed, and gives it an id no other lookup on that socket has
// (req->query_id, req->udp). False when no socket could be had.
bool dns_socket_bind(vn_connection *lookup, vn_resolve_request *req);
// The lookup is over: its socket no longer takes replies for it, and a retired socket whose
// last lookup this was closes.
void dns_socket_release(vn_resolve_request *req);
// Sends a query of the lookup from its socket: the interface's UDP send result (bytes sent, 0
// when the socket took nothing now, negative after an error; negative without a socket).
int dns_socket_send(vn_resolve_request *req, const void *query, size_t len);

// Given by the shared socket for every datagram that carries the id of one of its lookups
// (defined beside the lookups).
void dns_lookup_datagram(vn_connection *lookup, vn_resolve_request *req, const char *buf,
                         size_t len);
// The socket a lookup was bound to closed (an error, or the manager's end): the lookup ends.
void dns_lookup_lost_socket(vn_connection *lookup);
