#include "records/proxy_info.h"

#include <cstring>

#include "support/errors.h"

void PROXY_INFO::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
}

int PROXY_INFO::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
