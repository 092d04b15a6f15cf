// Descriptors, channel management and the life of a dataset.
#include <algorithm>
#include <locale>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dataset/journal.h"
#include "dataset/stage.h"
#include "dataset/wqf.h"

// ---- descriptors ----

void iwqf::init() {
    status = st_defaults;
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
    status = st_closed;
}

void iwqf::close() { clear_chans(); }

bool iwqf::time_at(std::int64_t index, DT::date& t) const {
    std::int64_t offset, at;
    if (date.micros < 0 || __builtin_mul_overflow(index, sampling.micros, &offset) ||
        __builtin_add_overflow(date.micros, offset, &at) || at < 0 || at > DT::date_max)
        return false;
    t.micros = at;
    return true;
}

bool iwqf::index_at(const DT::date& t, bool up, std::int64_t& index) const {
    const std::int64_t step = sampling.micros;
    if (step <= 0 || date.micros < 0 || t.micros < 0) return false;
    const std::int64_t d = t.micros - date.micros;   // both within the date range: no overflow
    // Division towards minus infinity, then one step on for up unless exact.
    std::int64_t q = d / step;
    if (d % step != 0 && d < 0) --q;
    index = up && q * step != d ? q + 1 : q;
    return true;
}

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

// Writes all of text to fd; false, with errno, when it cannot.
bool write_whole(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Closes a channel's sample file; false when what it held could not be
// written or the close failed.
bool close_stream(chan& c) {
    if (!c.stream.is_open()) return true;
    const bool flushed = static_cast<bool>(c.stream.flush());
    c.stream.close();
    return flushed && !c.stream.fail();
}

}   // namespace

chan* wqf::add(int channel, int code, int offset) {
    if (status > 0) return nullptr;
    if (find(channel)) {
        status = st_channel_exists;
        return nullptr;
    }
    if (chans.size() >= max_channels) {
        status = st_channels_full;
        return nullptr;
    }
    chans.push_back(std::make_unique<chan>(file, channel, code, offset, mode));
    return chans.back().get();
}

chan* wqf::add(const chan* source, int channel) {
    if (status > 0) return nullptr;
    const int number = channel >= 0 ? channel : source->channel;
    if (find(number)) {
        status = st_channel_exists;
        return nullptr;
    }
    if (chans.size() >= max_channels) {
        status = st_channels_full;
        return nullptr;
    }
    chans.push_back(std::make_unique<chan>(file, *source, mode, number));
    return chans.back().get();
}

bool wqf::remove(int channel) {
    if (status > 0) return false;
    const chan* c = find(channel);
    if (!c) {
        status = st_no_such_channel;
        return false;
    }
    // Closing the stream writes what it still holds; the file stays.
    const auto it = std::find_if(chans.begin(), chans.end(), [c](const auto& p) { return p.get() == c; });
    const bool saved = close_stream(**it);
    chans.erase(it);
    if (!saved) status = st_stream_failed;
    return status == st_ok;
}

// The channel that n records can be appended to, its stream at the end of
// its data; null after setting the status.
chan* wqf::append_to(int channel, int n) {
    if (status > 0) return nullptr;
    chan* c = find(channel);
    if (!c) return status = st_no_channel, nullptr;
    if (c->status > 0 || n <= 0) return status = c->status, nullptr;
    const std::int64_t end = static_cast<std::int64_t>(c->offset) + c->length;
    // Records from record 0 of the file on, ending below the largest index.
    if (c->length < 0 || static_cast<std::int64_t>(c->length) + n > max_index || end + n > max_index)
        return status = c->status = st_stream_failed, nullptr;
    if (c->status == st_not_opened && c->open() > 0) return status = c->status, nullptr;
    c->pos = static_cast<int>(end);
    if (c->code < code_u2 || c->code > code_f4) return status = c->status = st_no_layout, nullptr;
    // An existing file opened for update may hold fewer records than its data.
    if (c->mode == mode_update && !c->pad_to(c->length)) return status = c->status = st_stream_failed, nullptr;
    // One seek, then the records through the stream's buffer.
    c->stream.seekp(record_pos(*c, end));
    if (!c->stream) return status = c->status = st_stream_failed, nullptr;
    return c;
}

int wqf::write(int channel, int n, const double* values) {
    std::int64_t markers = 0;
    return write(channel, n, values, markers);
}

int wqf::write(int channel, int n, const double* values, std::int64_t& markers) {
    chan* c = append_to(channel, n);
    if (!c) return status;
    if (!c->put(n, values, &markers)) return status = c->status = st_stream_failed;
    c->length += n;
    return status = c->status = st_ok;
}

int wqf::write_records(int channel, int n, const unsigned char* records) {
    chan* c = append_to(channel, n);
    if (!c) return status;
    if (!c->stream.write(reinterpret_cast<const char*>(records), static_cast<std::streamsize>(n) * chan::lSize[c->code]))
        return status = c->status = st_stream_failed;
    c->length += n;
    return status = c->status = st_ok;
}

int wqf::rewrite(int channel, int n, const double* values, int index) {
    if (status > 0) return status;
    chan* c = find(channel);
    if (!c) return status = st_no_channel;
    return status = c->rewrite(n, values, index);
}

int wqf::read(int channel, int n, double* values, int index) {
    if (status > 0) return status;
    chan* c = find(channel);
    if (!c) return st_no_channel;
    const int result = c->read(n, values, index);
    // Only a channel that failed (its file cannot be opened or read) takes
    // the dataset with it; what a read finds changes no later write.
    if (c->status > 0) status = c->status;
    return result;
}

// ---- creation, closing, destruction ----

bool wqf::create(const std::string& path) {
    if (status != st_closed) {
        close(0);
        clear_chans();   // a dataset in error keeps its channels; no header for it
    }
    mode = mode_create;
    init();
    file = path;
    status = st_ok;
    if (!writable_path(file + ext)) {
        status = st_create_refused;
        return false;
    }
    std::ofstream header(file + ext, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!header.is_open()) status = st_create_refused;
    return status == st_ok;
}

bool wqf::close(int type) {
    if (status > 0) return status == st_closed;
    if (type == 1) {
        status = st_header_bz2;
        return false;
    }
    if (type != 0) {
        status = st_header_unknown;
        return false;
    }
    // A header that would read back as another dataset is not written.
    if (!field_not_read_back(*this).empty()) {
        status = st_field_unreadable;
        return false;
    }
    // Samples still in the streams' buffers must reach their files, and the
    // files be closed without error, before the header says the dataset is
    // complete.
    for (const auto& c : chans) {
        if (c && !close_stream(*c)) {
            c->status = st_stream_failed;
            status = st_stream_failed;
            return false;
        }
    }
    if (!writable_path(file + ext)) {
        status = st_header_unwritable;
        return false;
    }
    if (mode == mode_update) {
        // Readers may be opening it: they find the old header or the new one.
        const std::string body = text(0);
        clear_chans();
        staged_file out;
        if (!out.open(file + ext) || !write_whole(out.fd(), body) || !out.commit()) {
            status = st_header_unwritable;
            return false;
        }
        return true;
    }
    std::ofstream out(file + ext, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        status = st_header_unwritable;
        return false;
    }
    wrs(out, 0);
    clear_chans();
    out.close();
    if (!out) {
        status = st_header_unwritable;
        return false;
    }   // the header is incomplete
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
    for (char& c : end) c = DT::lower(c);
    file = end == ext ? name.substr(0, name.size() - 4) : name;
}

bool iwqf::read_header(const std::string& name, int open_mode) {
    wqffile(name);
    mode = open_mode;
    std::ifstream in;
    in.imbue(std::locale::classic());   // numbers in the header never follow the user's locale
    // Only a regular file is a header: a FIFO would block, a device never end.
    struct stat st;
    if (::stat((file + ext).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status = st_header_unreadable;
        return false;
    }
    in.open(file + ext, std::ios::binary | std::ios::in);
    if (!in.is_open()) {
        status = st_header_unreadable;
        return false;
    }
    char magic[8];
    in.read(magic, 8);
    if (in.gcount() < 8) {
        status = st_header_short;
        return false;
    }
    const std::string m(magic, 8);
    if (m == wqf_type_id[1]) {
        status = st_header_bz2;
        return false;
    }
    if (m != wqf_type_id[0]) {
        status = st_header_unknown;
        return false;
    }
    init(in);
    return status == st_ok;
}

namespace {

// The dataset a name stands for: without its ".wqf".
std::string base_of(const std::string& name) {
    const std::string& ext = iwqf::ext;
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0
               ? name.substr(0, name.size() - ext.size())
               : name;
}

}   // namespace

bool iwqf::open(const std::string& name) {
    if (status != st_closed) clear_chans();
    // An append at work is waited for (it takes moments); one cut short
    // leaves the dataset as the killed writer left it until the next open
    // for update rolls it back.
    const journal_state journal = journal_status_after(base_of(name), append_wait_ms);
    if (journal != journal_state::none) {
        file = base_of(name);
        status = journal == journal_state::pending   ? st_journal_pending
                 : journal == journal_state::damaged ? st_journal_damaged
                                                     : st_append_at_work;
        return false;
    }
    return read_header(name, mode_read);
}

bool wqf::open(const std::string& name) {
    if (status != st_closed) {
        close(0);
        clear_chans();   // a dataset in error: no header
    }
    const int rolled = roll_back_journal(base_of(name));
    if (rolled != st_ok) {
        file = base_of(name);
        status = rolled;
        return false;
    }
    return read_header(name, mode_update);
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
    status = st_ok;
}

bool wqf::create(const std::string& path, const iwqf& tmpl, bool with_channels) {
    if (status != st_closed) close(0);
    mode = mode_create;
    if (tmpl.status > 0 || status != st_closed) {
        status = st_create_refused;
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
