#include "floppyio/floppyio.h"

FloppyIOException::FloppyIOException(int code, const std::string& text)
    : error_code(code),
      message(text),
      what_text_(text + ". Error code = " + std::to_string(code)) {}
FloppyIOException::~FloppyIOException() = default;
const char* FloppyIOException::what() const noexcept {
    return what_text_.c_str();
}

FloppyIO::FloppyIO(const char*, int) : image_stream(nullptr) {}
FloppyIO::~FloppyIO() {
    delete image_stream;
}
bool FloppyIO::is_ready() const {
    return false;
}
int FloppyIO::put_text(const std::string&) {
    return FIO_NOT_READY;
}
int FloppyIO::take_text(std::string&) {
    return FIO_NOT_READY;
}
void FloppyIO::clear_image() {}
int FloppyIO::wait_for_control_byte(int, char, int) {
    return FIO_NOT_READY;
}
int FloppyIO::record_error(int code, const std::string&) {
    return code;
}
