#include "vbox/vbox_machine.h"

#include "floppyio/floppyio.h"

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::~VBOX_MACHINE() = default;
