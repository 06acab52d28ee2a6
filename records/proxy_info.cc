// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "records/proxy_info.h"

#include <cstring>

#include "records/record_match.h"
#include "support/errors.h"

// Reads a proxy_info element into a flat record and works out whether it names a proxy at all.
// Both methods zero the object bytewise, so its members must stay plain data; a std::string or a
// virtual method would be corrupted. Their starting states differ: clear() sets both ports to 80,
// while after parse() a port missing from the input is 0.
void PROXY_INFO::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
}

int PROXY_INFO::parse(XML_READER& xp) {
    WHOLE_ELEMENTS whole(xp);
    // Wipes earlier contents, so a reused record keeps nothing from a previous parse.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    while (!xp.next_token()) {
        if (xp.token_is("/proxy_info")) {
            // Decided at the end tag, once both names can have been read in either order. One
            // server name is enough, while the use_ flags alone leave it false.
            present = http_server_name[0] != '\0' || socks_server_name[0] != '\0';
            return 0;
        }
        if (xp.match_bool("use_http_proxy", use_http_proxy))
            continue;
        if (xp.match_bool("use_socks_proxy", use_socks_proxy))
            continue;
        if (xp.match_bool("use_http_auth", use_http_auth))
            continue;
        if (match_text_field(xp, "socks_server_name", socks_server_name)) {
            continue;
        }
        if (xp.match_int("socks_server_port", socks_server_port))
            continue;
        if (match_text_field(xp, "http_server_name", http_server_name)) {
            continue;
        }
        if (xp.match_int("http_server_port", http_server_port))
            continue;
        if (match_text_field(xp, "socks5_user_name", socks5_user_name)) {
            continue;
        }
        if (match_text_field(xp, "socks5_user_passwd", socks5_user_passwd)) {
            continue;
        }
        if (match_text_field(xp, "http_user_name", http_user_name))
            continue;
        if (match_text_field(xp, "http_user_passwd", http_user_passwd)) {
            continue;
        }
        if (match_text_field(xp, "no_proxy", no_proxy))
            continue;
        // Anything else is passed over token by token.
    }
    // Fields read before the input ended are kept, but present is still false from the zeroing.
    return ERR_XML_PARSE;
}
