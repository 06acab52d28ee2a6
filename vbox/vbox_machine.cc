// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "vbox/vbox_machine.h"

#include "floppyio/floppyio.h"

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::~VBOX_MACHINE() = default;
