#include "records/coprocs.h"

#include "support/errors.h"

void PCI_INFO::clear() {}
int PCI_INFO::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
void OPENCL_DEVICE_PROP::clear() {}
int OPENCL_DEVICE_PROP::parse(XML_READER&, const char*) {
    return ERR_NOT_IMPLEMENTED;
}
void OPENCL_CPU_PROP::clear() {}
int OPENCL_CPU_PROP::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
void COPROC::clear() {}
void COPROC_NVIDIA::clear() {}
int COPROC_NVIDIA::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
double COPROC_NVIDIA::estimate_peak_flops() const {
    return 0;
}
void COPROC_ATI::clear() {}
int COPROC_ATI::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
double COPROC_ATI::estimate_peak_flops() const {
    return 0;
}
void COPROC_INTEL::clear() {}
int COPROC_INTEL::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
double COPROC_INTEL::estimate_peak_flops() const {
    return 0;
}
void COPROCS::clear() {}
int COPROCS::parse(XML_READER&) {
    return ERR_NOT_IMPLEMENTED;
}
