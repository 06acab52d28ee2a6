#include "sim/vboxmanage/vm_process.h"

int main(int argc, char** argv) {
    return vboxsim::vboxheadless_main(argc, argv);
}
