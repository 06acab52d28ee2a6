// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// The log-line prefix of the wrapper (`vm_log_prefix`, shared with the VirtualBox control code).
// Every message is one formatted write to stderr whose format begins with "%s " for the prefix.
#pragma once

#include "vbox/vbox_log.h"

// The prefix as a temporary, for one message: fprintf(stderr, "%s text\n", LOG_PREFIX().c_str()).
class LOG_PREFIX {
  public:
    LOG_PREFIX() { vm_log_prefix(text_, sizeof(text_)); }
    const char* c_str() const { return text_; }

  private:
    char text_[256];
};
