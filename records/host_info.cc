#include "records/host_info.h"

#include "support/errors.h"

HOST_INFO::HOST_INFO() {
    clear();
}

void HOST_INFO::clear() {}

int HOST_INFO::parse(XML_READER&, bool) {
    return ERR_NOT_IMPLEMENTED;
}
