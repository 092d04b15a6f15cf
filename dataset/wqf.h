// wqf: datasets of a text header file plus one binary sample file per channel.
//
// A dataset whose file is P is the header P.wqf and the sample files P.1,
// P.2, ... (P + "." + channel number). Nothing here prints or throws; every
// dataset and channel keeps an int status (the constants below, with one
// text each from status_text):
//   above 0  an error; the object refuses further work (1 = closed, 15 =
//            defaults just set, both passing states rather than errors)
//   0        success
//   below 0  a warning or waiting state that blocks nothing
// A channel's error reached through wqf::write, rewrite or read becomes the
// dataset's status.
//
// Every record position, gap and length is computed in 64 bits: a write,
// rewrite, gap fill or read that would reach before record 0 of a sample
// file or past the index max_index is refused with 14 and touches no file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../datetime/dts.h"   // relative: the same from the source tree and the installed one

class basic_val;

// ---- statuses of datasets (d) and channels (c) ----
inline constexpr int st_ok = 0;                   // d c  open, last operation fine
inline constexpr int st_closed = 1;               // d    closed, no channels
inline constexpr int st_no_channel = 2;           // d    no channel with that number
inline constexpr int st_header_unreadable = 3;    // d    the header file cannot be opened for reading
inline constexpr int st_header_short = 4;         // d    the header is shorter than its magic
inline constexpr int st_header_bz2 = 5;           // d    header type "#wqfBZ20", or close(1)
inline constexpr int st_header_unknown = 6;       // d    unknown magic, or close with another type
inline constexpr int st_sample_unopened = 9;      // d c  the sample file cannot be opened
inline constexpr int st_opened_twice = 10;        // d c  open outside the state st_not_opened
inline constexpr int st_no_layout = 11;           // d c  the code has no sample layout ("txt", -1)
inline constexpr int st_stream_failed = 14;       // d c  a sample stream failed, or a block beyond the indices
inline constexpr int st_defaults = 15;            // d c  defaults just set (within an operation)
inline constexpr int st_create_refused = 16;      // d    creation refused
inline constexpr int st_header_unwritable = 17;   // d    the header cannot be written when closing
inline constexpr int st_header_syntax = 18;       // d    header syntax error, or a [channel] refused
inline constexpr int st_name_mismatch = 19;       // d    the header's file value is not the dataset's name
inline constexpr int st_zero_sampling = 20;       // d    the header's sampling is zero
inline constexpr int st_channel_syntax = 21;      //   c  syntax error in a [channel] key list
inline constexpr int st_unknown_code = 22;        //   c  the code value is no code name
inline constexpr int st_read_only = 25;           // d c  errase on a read-only channel
inline constexpr int st_sample_short = 26;        // d c  a sample file shorter than its data (reading),
                                                  //      or missing in update mode
inline constexpr int st_beyond_indices = 27;      // d c  a negative length, or offset + length past max_index
inline constexpr int st_outside_dir = 28;         // d c  a sample file named outside the header's directory
inline constexpr int st_too_many_channels = 29;   // d    a header lists more than max_channels channels
inline constexpr int st_field_unreadable = 30;    // d    close: a header field would not read back as the
                                                  //      same value (field_not_read_back names it)
inline constexpr int st_journal_pending = 31;     // d    an append was cut short: its journal waits beside the dataset
inline constexpr int st_journal_failed = 32;      // d    open for update: that journal could not be rolled back
inline constexpr int st_journal_damaged = 33;     // d    the journal beside the dataset is damaged or not its own
inline constexpr int st_append_at_work = 34;      // d    an append into the dataset is still in progress
inline constexpr int st_not_opened = -8;          // d c  described, sample file not opened yet
inline constexpr int st_values_dropped = -13;     // d c  values before the channel's first sample dropped
inline constexpr int st_channel_exists = -23;     // d    add: that channel number exists already
inline constexpr int st_no_such_channel = -24;    // d    remove: no channel with that number
inline constexpr int st_channels_full = -29;      // d    add: the dataset holds max_channels channels

// Every status value above, for walking them.
inline constexpr int all_statuses[] = {st_ok,
                                       st_closed,
                                       st_no_channel,
                                       st_header_unreadable,
                                       st_header_short,
                                       st_header_bz2,
                                       st_header_unknown,
                                       st_sample_unopened,
                                       st_opened_twice,
                                       st_no_layout,
                                       st_stream_failed,
                                       st_defaults,
                                       st_create_refused,
                                       st_header_unwritable,
                                       st_header_syntax,
                                       st_name_mismatch,
                                       st_zero_sampling,
                                       st_channel_syntax,
                                       st_unknown_code,
                                       st_read_only,
                                       st_sample_short,
                                       st_beyond_indices,
                                       st_outside_dir,
                                       st_too_many_channels,
                                       st_field_unreadable,
                                       st_journal_pending,
                                       st_journal_failed,
                                       st_journal_damaged,
                                       st_append_at_work,
                                       st_not_opened,
                                       st_values_dropped,
                                       st_channel_exists,
                                       st_no_such_channel,
                                       st_channels_full};

// What a status means, as a short English phrase ("the header's sampling is
// zero"); "status N" for a value that is none of the above.
std::string status_text(int status);
class chan;
// Why a file cannot be opened or read, as far as the file system tells ("it
// is a FIFO, not a regular file", "it is a link to nothing", an errno text).
std::string why_not_opened(const std::string& path);
// What went wrong when chan::read of c gave result (above 0), naming the
// sample file: "FILE: the sample file ends at index ...", "FILE: cannot be
// read: Input/output error", ...
std::string read_failure(const chan& c, int result);

// Results of iwqf::rdkey and chan::init (the channel status they go with).
inline constexpr int key_end = 0;            // the list ended at the next "["
inline constexpr int key_input_ended = -1;   // the input ended inside the list (21)
inline constexpr int key_no_brace = -2;      // a key not followed by "{" (21)
inline constexpr int key_unknown = -3;       // a key not in the table (21)
inline constexpr int key_bad_value = -4;     // a value that cannot be read (21, or 27, 28)
inline constexpr int key_bad_code = -5;      // chan::init: a code that is no code name (22)

// Open modes of datasets and channels, the index into chan::opm.
inline constexpr int mode_read = 0, mode_update = 1, mode_create = 2;

// ---- encodings ----
inline constexpr int code_u2 = 0, code_u3 = 1, code_u4 = 2, code_f4 = 3, code_txt = 4;
// The invalid marker of f4: 2e38 in single precision, file bytes 99 76 16 7F.
inline constexpr float f4_marker = 2e38f;

// The largest dataset index plus one: every channel's offset + length stays
// at or below it.
inline constexpr long long max_index = 2147483647;
// The most channels one dataset holds (a header listing more is refused).
inline constexpr std::size_t max_channels = 65536;

// Sample records, little-endian, no file header; record j holds dataset index
// offset + j:
//
//   code  name  bytes  stored value                         marker (file bytes)
//   0     u2    2      (x - base) / F + 32767.5, truncated   FF FF
//   1     u3    3      (x - base) / F + 8388607.5, low 3 B   FF FF FF
//   2     u4    4      (x - base) / F + 2147483647.5         FF FF FF FF
//   3     f4    4      (x - base) / F as IEEE 754 binary32   2e38f: 99 76 16 7F
//   4     txt   -      no layout; writes are refused (11)
//
// F = scale * sensitivity. A value not below 1.5e38f, or NaN, is the marker;
// so is an integer result outside 0 .. marker - 1 and an f4 result above 1e38f.
//
// One row per encoding with a layout, indexed by its code: the header's name,
// the bytes of a record, the offset the integer codes add when writing and
// take away when reading, the stored word of a missing sample, and the values
// a record gives back at factor 1 and base 0 (for f4 the singles up to the
// limit above which a value is the marker). chan's tables (cod, lSize,
// tValid, wBase, rBase) agree with it.
struct encoding {
    const char* name;
    int size;
    double write_base, read_base;
    std::uint32_t marker;
    double lowest, highest;
};
inline constexpr double input_limit = 1.5e38f;   // a value at or above it is the marker, in every code
inline constexpr encoding encodings[4] = {
    {"u2", 2, 32767.5, 32767.0, 0xFFFFu, -32767.0, 32767.0},
    {"u3", 3, 8388607.5, 8388607.0, 0xFFFFFFu, -8388607.0, 8388607.0},
    {"u4", 4, 2147483647.5, 2147483647.0, 0xFFFFFFFFu, -2147483647.0, 2147483647.0},
    {"f4", 4, 0.0, 0.0, 0x7F167699u, -3.4028234663852886e38, 1e38f},
};

class chan {
public:
    std::string file;   // full path of the sample file
    int code = -1;      // index into cod
    int offset = 0;     // dataset index of the first record
    int length = 0;     // records held
    double scale = 1.0;
    double sensitivity = 1.0;
    double base = 0.0;
    DT::time delay;
    int channel = -1;
    std::string name;
    std::string unit;
    double rotation = 0.0;
    std::string comment;
    std::fstream stream;   // the open sample file
    int status = 15;
    int mode = 0;        // index into opm
    int pos = 0;         // dataset index where the block being written begins
    int sys_error = 0;   // the errno of the last read of the sample file that failed

    static const std::string cod[5];
    static const std::ios_base::openmode opm[3];   // read only, update, create
    static constexpr int lSize[4] = {2, 3, 4, 4};
    static constexpr std::uint32_t tValid[3] = {65535u, 16777215u, 4294967295u};
    static constexpr double wBase[4] = {32767.5, 8388607.5, 2147483647.5, 0.0};
    static constexpr double rBase[4] = {32767.0, 8388607.0, 2147483647.0, 0.0};

    chan() = default;
    chan(const std::string& path, int channel, int code, int offset, int mode);
    chan(const std::string& path, const chan& source, int mode, int channel);

    void init();
    int open();
    void wri(int n);
    int rewrite(int n, const double* values, int index);
    int errase(int first);
    // Reads the values of the dataset indices index .. index + n - 1:
    // (stored - rBase) * F + base for the integer codes, stored * F + base
    // for f4 (F = scale * sensitivity; for F = 1/k of a whole k, such as
    // 0.01, the division by k, which gives the double nearest the decimal),
    // NaN for the marker and for indices outside the channel's data.
    // Returns 0, or 11 for a code without a layout, 14 for a block beyond
    // the largest index, 26 when the file ends inside the data (those values
    // are NaN): results only, which leave the channel as it was. A file that
    // cannot be opened (9) or read (14) sets the channel's status.
    int read(int n, double* values, int index);
    // The same as singles: each value the double above rounded to float.
    int read(int n, float* values, int index);
    // How many of n values this channel cannot store: present values (not
    // NaN) whose record would be the marker, or an infinity for f4. The
    // values at or above 1.5e38 that write() takes as missing count as well:
    // a caller that marks missing samples so filters them first.
    std::int64_t unstorable(std::int64_t n, const double* values) const;
    // The values this channel gives back, from lo to hi, after its scale,
    // sensitivity and base (inputs within half a step beyond them round to
    // them); false for a code without a layout.
    bool storable_range(double& lo, double& hi) const;
    // The records of n values in this channel's encoding (lSize[code] bytes
    // each, little-endian, the marker for what the encoding cannot hold),
    // into out; what write() would store. Adds the markers among them to
    // *markers when given. Touches nothing else, so threads may encode at
    // once; false for a code without a layout.
    bool encode(int n, const double* values, unsigned char* out, std::int64_t* markers = nullptr) const;
    // Closes the sample file until the next read or write, so that a dataset
    // of many channels holds few descriptors; a channel in error keeps its state.
    void release();
    void wrs(std::ofstream& out) const;
    // Reads the key lines of a [channel] section; dir is the header directory.
    // 0 and status -8 on success; -1..-4 (status 21) for a failing key list or
    // a file value that is not a plain file name; -5 (status 22) for an
    // unknown code name.
    int init(std::ifstream& in, const std::string& dir);

    // Writes this channel's [channel] section to any stream.
    void section(std::ostream& out) const;
    // Converts and writes n values at the stream's position, adding the
    // markers written to *markers when given; false at the first failed write.
    bool put(int n, const double* values, std::int64_t* markers = nullptr);
    // Writes n invalid markers at the stream's position; false at the first
    // failed write.
    bool put_markers(std::int64_t n);
    // Makes the sample file hold at least records records, the missing ones
    // written as the invalid marker; false when the stream failed.
    bool pad_to(std::int64_t records);
    // read() into doubles or singles.
    template <typename T>
    int read_as(int n, T* values, int index);
};

// Copies what describes a channel's values (code, scale, sensitivity, base,
// delay, name, unit, rotation, comment): the one list of them, which every
// copy of a channel takes.
void copy_description(const chan& from, chan& to);

// A scale and base with which a channel of an encoding code 0..3 (and the
// given sensitivity) stores every value from lo to hi at the finest step
// the code allows, both written exactly by the header's six significant
// digits; resolution is the step (for f4 the largest spacing of the
// values). ok is false for a code without a layout or values that are not
// finite.
struct fitted_scale {
    bool ok = false;
    double scale = 1, base = 0, resolution = 0;
};
fitted_scale fit_scale(int code, double lo, double hi, double sensitivity = 1.0);

// The stored record word of value x for an encoding code 0..3, with factor
// F = scale * sensitivity and offset B = base.
std::uint32_t record_word(int code, double x, double F, double B);
// The stored word of a missing sample for a code 0..3: all ones in the
// record's width, or the bits of f4_marker.
std::uint32_t marker_word(int code);
// How many of n packed records of a code 0..3 hold the marker.
std::int64_t count_markers(int code, const unsigned char* records, std::int64_t n);
// The byte position of dataset index in a channel's sample file (code 0..3).
std::streamoff record_pos(const chan& c, std::int64_t index);
// Writes a new channel's sample file by records at known places, from
// several threads at once: open() creates (or empties) the file and sizes it
// to length records, write() puts n packed records at record index pos
// (from the file's start), close() makes it durable when sync is set. Each
// call false with errno set when the system refuses it.
class sample_writer {
public:
    sample_writer() = default;
    sample_writer(const sample_writer&) = delete;
    sample_writer& operator=(const sample_writer&) = delete;
    ~sample_writer();
    bool open(const chan& c, std::int64_t length);
    bool write(std::int64_t pos, std::int64_t n, const unsigned char* records) const;
    bool close(bool sync);

private:
    int fd_ = -1;
    int size_ = 0;
};
// Packs the low lSize[code] bytes of word, little-endian, into out.
void pack_record(int code, std::uint32_t word, unsigned char* out);

// The name of an encoding code as the header writes it: chan::cod[code], or
// "***" for a code outside 0..4.
const std::string& code_name(int code);

// Where the name part of a path starts: after a two-character drive prefix
// ("D:") and after the last "/" or "\" that follows it.
std::size_t name_start(const std::string& path);
// The name part of a path (from name_start); empty when the path ends in a
// separator.
std::string name_part(const std::string& path);
// A text as the header reads a text value back: every run of blanks one
// space, none at either end.
std::string collapse_blanks(const std::string& text);
// Whether a dataset at path can be opened again: the header's file value
// keeps its name part only when that has no blanks to collapse.
bool name_reads_back(const std::string& path);
// Why a dataset at path could not be opened again once written ("its
// dataset name 'a  b' has leading, ... (it would read back as 'a b' ...)"),
// or empty when it can; for the writers that refuse such names (corvane
// keeps converting them).
std::string name_refusal(const std::string& path);

class iwqf;
// The first header field of a dataset or its channels that its header text
// would not give back as the same value ("date", "site", "channel 2 scale",
// ...); empty when every one reads back. A date out of the date range, a
// number that six significant digits do not hold (1/3, NaN), a text with
// blanks that the reader collapses. The file value is not checked: a name
// with such blanks is the caller's choice (name_reads_back). close(0)
// refuses a dataset that has one (st_field_unreadable).
std::string field_not_read_back(const iwqf& d);

// The header descriptor: everything the header file records.
class iwqf {
public:
    int status = 1;
    int mode = 0;       // 0 read only, 1 update, 2 create
    std::string file;   // dataset path without ".wqf"
    int length = 0;
    int version = 0;
    std::string comment;
    std::vector<std::unique_ptr<chan>> chans;   // header order
    DT::date date;
    DT::time sampling;
    std::string site;
    std::string latitude;
    std::string longitude;
    std::string height;

    static const std::string wqf_type_id[2];   // "#wqfTXT0", "#wqfBZ20"
    static const std::string ext;              // ".wqf"

    iwqf() = default;
    iwqf(const iwqf&) = delete;
    iwqf& operator=(const iwqf&) = delete;
    ~iwqf() { close(); }

    void init();
    void clear_chans();
    void close();

    // Header reader: the stream stands just after the magic. Sets status 0,
    // or 18 (syntax, refused channel, lengths beyond int), 19 (file name
    // mismatch), 20 (zero sampling).
    void init(std::ifstream& in);
    // The next section marker: its first letter in lower case, a blank for
    // "[]" (the terminator), 0 for anything else.
    char rds(std::ifstream& in);
    // Reads a section's key lines against a table of n typed values: 0 at the
    // next "[", -1 input ended, -2 no "{" after a key, -3 unknown key, -4 a
    // value that cannot be read.
    static int rdkey(int n, basic_val** table, std::ifstream& in);

    // file = name without a final ".wqf" (any letter case).
    void wqffile(const std::string& name);
    // Opens a header read only; true when it was read without error.
    bool open(const std::string& name);
    // Copies tmpl's header fields (and, with_channels, fresh copies of its
    // channels) into this descriptor for the dataset path; status 0.
    void init(const std::string& path, const iwqf& tmpl, bool with_channels);

    // The channel with this number, searched from the last to the first; null when none.
    chan* find(int channel) const;
    // The time of a dataset index, date + index * sampling; false when the
    // date is not valid or the time lies outside the date range.
    bool time_at(std::int64_t index, DT::date& t) const;
    // The index of a time: the first at or after it (up), or the last at or
    // before it; may lie outside 0 .. length - 1. False for a sampling that
    // is not positive or a date that is not valid.
    bool index_at(const DT::date& t, bool up, std::int64_t& index) const;
    // Reads the header of name in the given mode (0 read only, 1 update).
    bool read_header(const std::string& name, int mode);
};

class wqf : public iwqf {
public:
    wqf() { status = 1; }
    ~wqf();

    bool create(const std::string& path);
    // A new dataset with the header fields (and, with_channels, the channels)
    // of a template descriptor, or of the dataset named tmpl. Nothing is
    // written until the dataset is closed.
    bool create(const std::string& path, const iwqf& tmpl, bool with_channels);
    bool create(const std::string& path, const std::string& tmpl, bool with_channels);
    // Opens a dataset for update.
    bool open(const std::string& name);
    bool close(int type);

    chan* add(int channel, int code, int offset);
    chan* add(const chan* source, int channel);
    bool remove(int channel);
    int write(int channel, int n, const double* values);
    // write(), adding the records that hold the marker to markers.
    int write(int channel, int n, const double* values, std::int64_t& markers);
    // write() for n records that chan::encode of the channel made.
    int write_records(int channel, int n, const unsigned char* records);
    int rewrite(int channel, int n, const double* values, int index);
    // Reads n values of a channel from the dataset index on (chan::read):
    // its result, 2 for no such channel. Reading changes no later write:
    // the dataset's status follows only a channel that failed.
    int read(int channel, int n, double* values, int index);

    void wrs(std::ofstream& out, int magic_index) const;
    // The whole header text, as wrs writes it.
    std::string text(int magic_index) const;

private:
    chan* append_to(int channel, int n);
};

// The header directory of a dataset path: up to and including its last "/" or
// "\" after a drive prefix; without one the drive prefix, else empty.
std::string header_dir(const std::string& path);

// A typed header value: reads key{value} values into a destination.
class basic_val {
public:
    std::string key;
    int state = -1;   // -1 never read, 1 read and terminated, -2 read failed

    explicit basic_val(const std::string& name) : key(name) {}
    virtual ~basic_val() = default;
    // Reads one value and its terminator; true when both were read.
    virtual bool set(std::ifstream& in, char terminator) = 0;
    // The destination as text after a successful read, else empty.
    virtual std::string& get() = 0;
};

// T is int, double, std::string, DT::date or DT::time. Numbers are read as
// formatted stream input reads them, dates and intervals up to the "}". A
// string key ending in "*" keeps its text verbatim; other string keys
// collapse every run of blanks to one space and drop leading and trailing
// blanks. In texts "}}" stands for "}".
template <class T>
class val : public basic_val {
public:
    T* dest;
    std::string formatted;

    val(const std::string& name, T* destination) : basic_val(name), dest(destination) {}
    ~val() override = default;
    bool set(std::ifstream& in, char terminator) override;
    std::string& get() override;
};

// Texts are read by their own rule.
template <>
bool val<std::string>::set(std::ifstream& in, char terminator);
// Intervals also in the writer's form of a negative one, "-  4.5s".
template <>
bool val<DT::time>::set(std::ifstream& in, char terminator);

extern template class val<int>;
extern template class val<double>;
extern template class val<std::string>;
extern template class val<DT::date>;
extern template class val<DT::time>;

// v.set(in, '}'); the caller judges by the stream's state.
std::ifstream& operator>>(std::ifstream& in, basic_val& v);

// Streams a text with every "}" doubled.
class wrstr {
public:
    const std::string& s;
    explicit wrstr(const std::string& text) : s(text) {}
};
std::ostream& operator<<(std::ostream& out, const wrstr& w);
