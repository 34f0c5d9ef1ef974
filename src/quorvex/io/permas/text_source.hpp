// What the PERMAS reader needs of a text stream: lines, and going back one
// line.  One implementation reads a file natively with the interpreter's
// text-mode semantics (UTF-8, universal newlines); the other is any Python
// text stream with readline(), tell() and seek().
#pragma once

#include <memory>
#include <string_view>

#include "runtime/python.hpp"

namespace quorvex::permas {

class TextSource {
public:
    virtual ~TextSource() = default;
    // f.readline(): one line with its '\n', "" at the end; the text lives
    // until the next call.
    virtual std::string_view readline() = 0;
    // last_pos = f.tell(), before reading the line that may end a block.
    virtual void mark() = 0;
    // f.seek(last_pos): that line is read again next.
    virtual void reset() = 0;
};

// Thrown by the native source for bytes that are not UTF-8, so that the
// caller can let the interpreter's own text stream read the file instead.
struct NotUtf8 {};

std::unique_ptr<TextSource> native_text_source(int fd);
std::unique_ptr<TextSource> python_text_source(py::handle stream);

}  // namespace quorvex::permas
