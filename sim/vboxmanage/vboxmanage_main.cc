#include "sim/vboxmanage/commands.h"

int main(int argc, char** argv) {
    return vboxsim::vboxmanage_main(argc, argv);
}
