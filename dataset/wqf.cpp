// Descriptors, channel management and the life of a dataset.
#include <algorithm>
#include <locale>

#include <sys/stat.h>

#include "dataset/wqf.h"

// ---- descriptors ----

void iwqf::init() {
    status = 15;
    version = 100;
    length = 0;
    comment.clear();
    date.set("1 jan 2000 0:0:0");
    sampling.set("1s");
    site.clear();
    latitude.clear();
    longitude.clear();
    height.clear();
}

void iwqf::clear_chans() {
    // The last channel first; destroying a channel closes its sample file.
    while (!chans.empty()) chans.pop_back();
    status = 1;
}

void iwqf::close() { clear_chans(); }

chan* iwqf::find(int channel) const {
    for (auto it = chans.rbegin(); it != chans.rend(); ++it)
        if (*it && (*it)->channel == channel) return it->get();
    return nullptr;
}

// ---- channel management ----

namespace {

// A header is written only to a regular file, a character device (such as
// /dev/full) or a new file: opening a FIFO for writing would block.
bool writable_path(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode);
}

// Closes a channel's sample file; false when what it held could not be
// written or the close failed.
bool close_stream(chan& c) {
    if (!c.stream.is_open()) return true;
    const bool flushed = static_cast<bool>(c.stream.flush());
    c.stream.close();
    return flushed && !c.stream.fail();
}

}  // namespace

chan* wqf::add(int channel, int code, int offset) {
    if (status > 0) return nullptr;
    if (find(channel)) { status = -23; return nullptr; }
    if (chans.size() >= max_channels) { status = -29; return nullptr; }
    chans.push_back(std::make_unique<chan>(file, channel, code, offset, mode));
    return chans.back().get();
}

chan* wqf::add(chan* source, int channel) {
    if (status > 0) return nullptr;
    const int number = channel >= 0 ? channel : source->channel;
    if (find(number)) { status = -23; return nullptr; }
    if (chans.size() >= max_channels) { status = -29; return nullptr; }
    chans.push_back(std::make_unique<chan>(file, *source, mode, number));
    return chans.back().get();
}

bool wqf::remove(int channel) {
    if (status > 0) return false;
    const chan* c = find(channel);
    if (!c) { status = -24; return false; }
    // Closing the stream writes what it still holds; the file stays.
    const auto it = std::find_if(chans.begin(), chans.end(), [c](const auto& p) { return p.get() == c; });
    const bool saved = close_stream(**it);
    chans.erase(it);
    if (!saved) status = 14;
    return status == 0;
}

int wqf::write(int channel, int n, const double* values) {
    if (status > 0) return status;
    chan* c = find(channel);
    if (!c) return status = 2;
    if (c->status > 0 || n <= 0) return status = c->status;
    const std::int64_t end = static_cast<std::int64_t>(c->offset) + c->length;
    // Records from record 0 of the file on, ending below the largest index.
    if (c->length < 0 || static_cast<std::int64_t>(c->length) + n > max_index || end + n > max_index)
        return status = c->status = 14;
    if (c->status == -8 && c->open() > 0) return status = c->status;
    c->pos = static_cast<int>(end);
    if (c->code < 0 || c->code > 3) return status = c->status = 11;
    // An existing file opened for update may hold fewer records than its data.
    if (c->mode == 1 && !c->pad_to(c->length)) return status = c->status = 14;
    // One seek, then the records through the stream's buffer.
    c->stream.seekp(static_cast<std::streamoff>(c->length) * chan::lSize[c->code]);
    if (!c->stream || !c->put(n, values)) return status = c->status = 14;
    c->length += n;
    return status = c->status = 0;
}

int wqf::rewrite(int channel, int n, const double* values, int index) {
    if (status > 0) return status;
    chan* c = find(channel);
    if (!c) return status = 2;
    return status = c->rewrite(n, values, index);
}

int wqf::read(int channel, int n, double* values, int index) {
    if (status > 0) return status;
    chan* c = find(channel);
    if (!c) return status = 2;
    return status = c->read(n, values, index);
}

// ---- creation, closing, destruction ----

bool wqf::create(const std::string& path) {
    if (status != 1) {
        close(0);
        clear_chans();   // a dataset in error keeps its channels; no header for it
    }
    mode = 2;
    init();
    file = path;
    status = 0;
    if (!writable_path(file + ext)) {
        status = 16;
        return false;
    }
    std::ofstream header(file + ext, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!header.is_open()) status = 16;
    return status == 0;
}

bool wqf::close(int type) {
    if (status > 0) return status == 1;
    if (type == 1) { status = 5; return false; }
    if (type != 0) { status = 6; return false; }
    // Samples still in the streams' buffers must reach their files, and the
    // files be closed without error, before the header says the dataset is
    // complete.
    for (const auto& c : chans) {
        if (c && !close_stream(*c)) {
            c->status = 14;
            status = 14;
            return false;
        }
    }
    if (!writable_path(file + ext)) { status = 17; return false; }
    std::ofstream out(file + ext, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) { status = 17; return false; }
    wrs(out, 0);
    clear_chans();
    out.close();
    if (!out) { status = 17; return false; }   // the header is incomplete
    return true;
}

wqf::~wqf() {
    close(0);
    clear_chans();
    iwqf::close();
}

// ---- opening and templates ----

void iwqf::wqffile(const std::string& name) {
    std::string end = name.size() > 4 ? name.substr(name.size() - 4) : "";
    for (char& c : end) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    file = end == ext ? name.substr(0, name.size() - 4) : name;
}

bool iwqf::read_header(const std::string& name, int open_mode) {
    wqffile(name);
    mode = open_mode;
    std::ifstream in;
    in.imbue(std::locale::classic());   // numbers in the header never follow the user's locale
    // Only a regular file is a header: a FIFO would block, a device never end.
    struct stat st;
    if (::stat((file + ext).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) { status = 3; return false; }
    in.open(file + ext, std::ios::binary | std::ios::in);
    if (!in.is_open()) { status = 3; return false; }
    char magic[8];
    in.read(magic, 8);
    if (in.gcount() < 8) { status = 4; return false; }
    const std::string m(magic, 8);
    if (m == wqf_type_id[1]) { status = 5; return false; }
    if (m != wqf_type_id[0]) { status = 6; return false; }
    init(in);
    return status == 0;
}

bool iwqf::open(const std::string& name) {
    if (status != 1) clear_chans();
    return read_header(name, 0);
}

bool wqf::open(const std::string& name) {
    if (status != 1) {
        close(0);
        clear_chans();   // a dataset in error: no header
    }
    return read_header(name, 1);
}

void iwqf::init(const std::string& path, const iwqf& tmpl, bool with_channels) {
    length = tmpl.length;
    version = tmpl.version;
    comment = tmpl.comment;
    date = tmpl.date;
    sampling = tmpl.sampling;
    site = tmpl.site;
    latitude = tmpl.latitude;
    longitude = tmpl.longitude;
    height = tmpl.height;
    file = path;
    if (with_channels)
        for (const auto& c : tmpl.chans)
            if (c) chans.push_back(std::make_unique<chan>(file, *c, mode, -1));
    status = 0;
}

bool wqf::create(const std::string& path, const iwqf& tmpl, bool with_channels) {
    if (status != 1) close(0);
    mode = 2;
    if (tmpl.status > 0 || status != 1) {
        status = 16;
        return false;
    }
    init(path, tmpl, with_channels);
    return true;
}

bool wqf::create(const std::string& path, const std::string& tmpl, bool with_channels) {
    iwqf t;
    if (!t.open(tmpl)) return false;
    return create(path, t, with_channels);
}
