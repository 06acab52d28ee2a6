// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// PROXY_INFO: the client's HTTP and SOCKS proxy settings from the proxy_info element of
// init_data.xml. The runtime's init-data reader fills it; nothing in the program reads it further.
// The user names and passwords stay in memory: no operation here (or anywhere) writes or logs
// them. Single-threaded; a plain copyable value.
#pragma once

#include "support/xml.h"

struct PROXY_INFO {
    bool present;  // set by parse: a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];

    PROXY_INFO() { clear(); }
    // Every field false or empty, both ports 80.
    void clear();
    // Zeroes the whole record (both ports 0), then reads the rest of a proxy_info element: 0 at
    // "/proxy_info" (present set when either server name is given), ERR_XML_PARSE when the input
    // ends first. Never prints anything.
    [[nodiscard]] int parse(XML_READER& xp);
};
