#include "quorvex/io/permas/text_source.hpp"

#include "native/file_reader.hpp"
#include "native/text.hpp"
#include "runtime/lock.hpp"

namespace quorvex::permas {

namespace {

class NativeTextSource final : public TextSource {
public:
    explicit NativeTextSource(int fd) : reader_(fd, rt::interpreter_host()) {
        // The interpreter's text stream decodes ahead of what it hands out;
        // any bad byte in what has been read sends the whole file to it.
        reader_.observe([this](std::string_view bytes) {
            if (!utf8_.feed(bytes)) throw NotUtf8{};
        });
    }

    std::string_view readline() override {
        if (again_) {
            again_ = false;
            return line_;
        }
        line_ = reader_.readline_universal();
        if (line_.empty() && !utf8_.finish()) throw NotUtf8{};
        return line_;
    }

    void mark() override {}
    void reset() override { again_ = true; }

private:
    native::FileReader reader_;
    native::Utf8Stream utf8_;
    std::string_view line_;
    bool again_ = false;
};

class PythonTextSource final : public TextSource {
public:
    explicit PythonTextSource(py::handle stream)
        : readline_(stream.attr("readline")), tell_(stream.attr("tell")), seek_(stream.attr("seek")) {}

    // The reader may have released the lock for its loops; the stream is the
    // interpreter's.
    std::string_view readline() override {
        const rt::Locked lock;
        line_ = readline_();
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(line_.ptr(), &size);
        if (!text) throw py::error_already_set();
        return std::string_view(text, static_cast<std::size_t>(size));
    }

    void mark() override {
        const rt::Locked lock;
        last_pos_ = tell_();
    }
    void reset() override {
        const rt::Locked lock;
        seek_(last_pos_);
    }

private:
    py::object readline_, tell_, seek_;
    py::object line_, last_pos_;
};

}  // namespace

std::unique_ptr<TextSource> native_text_source(int fd) { return std::make_unique<NativeTextSource>(fd); }

std::unique_ptr<TextSource> python_text_source(py::handle stream) {
    return std::make_unique<PythonTextSource>(stream);
}

}  // namespace quorvex::permas
