// The header reader: section markers, key lists, [info] and [channel].
//
// Between keys, around markers and between a key and its "{" any blanks are
// free; keys are ASCII letters and digits (plus a "*" directly after the name
// for a free-text key) and match exactly; they may come in any order and
// repeat, the last value winning. A marker's first letter names its section
// ("[ Info ]" is [info]); "[]" ends the header and nothing after it is read.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "dataset/wqf.h"

namespace {

bool alnum(int c) {
    const char l = DT::lower(static_cast<char>(c));
    return (c >= '0' && c <= '9') || (l >= 'a' && l <= 'z');
}

// A sample file named by a header must stay in the header's directory.
bool plain_file_name(const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

}   // namespace

char iwqf::rds(std::ifstream& in) {
    int c;
    do c = in.get();
    while (in && DT::blank(c));
    if (!in || c != '[') return 0;
    do c = in.get();
    while (in && DT::blank(c));
    if (!in) return 0;
    if (c == ']') return ' ';
    for (int d = c; d != ']';) {
        d = in.get();
        if (!in) return 0;
    }
    return DT::lower(static_cast<char>(c));
}

int iwqf::rdkey(int n, basic_val** table, std::ifstream& in) {
    // Only a stream that had failed before the list began ends it quietly;
    // the end of the input anywhere inside the list is an error (-1), also
    // right after a value that ended the input with its "}".
    if (in.fail()) return key_end;
    for (;;) {
        int next;
        while (DT::blank(next = in.peek())) in.get();
        if (!in || next == std::char_traits<char>::eof()) return key_input_ended;
        if (next == '[') return key_end;
        std::string key;
        int follower;
        for (;;) {
            follower = in.get();
            if (!in) return key_input_ended;
            if (!alnum(follower)) break;
            key += static_cast<char>(follower);
        }
        if (follower == '*') {
            key += '*';
            follower = ' ';
        }
        while (DT::blank(follower)) {
            follower = in.get();
            if (!in) return key_input_ended;
        }
        if (follower != '{') return key_no_brace;
        basic_val* const* entry = std::find_if(table, table + n, [&key](const basic_val* v) { return v->key == key; });
        if (entry == table + n) return key_unknown;
        in >> **entry;
        if (in.fail()) return key_bad_value;
    }
}

void iwqf::init(std::ifstream& in) {
    init();
    std::string name;
    int count = 0;
    val<int> k_length("length", &length), k_channels("channels", &count), k_version("version", &version);
    val<std::string> k_file("file", &name), k_comment("comment*", &comment), k_site("site", &site),
        k_latitude("latitude", &latitude), k_longitude("longitude", &longitude), k_height("height", &height);
    val<DT::date> k_date("date", &date);
    val<DT::time> k_sampling("sampling", &sampling);
    basic_val* table[] = {&k_length,   &k_channels,  &k_version, &k_file, &k_comment, &k_site,
                          &k_latitude, &k_longitude, &k_height,  &k_date, &k_sampling};
    const std::string dir = header_dir(file);
    for (bool more = true; more;) {
        switch (rds(in)) {
        case 'i':
            if (rdkey(static_cast<int>(std::size(table)), table, in) != key_end) {
                status = st_header_syntax;
                return;
            }
            break;
        case 'c': {
            if (chans.size() >= max_channels) {
                status = st_too_many_channels;
                return;
            }
            auto c = std::make_unique<chan>();
            c->mode = mode;
            c->init(in, dir);
            if (c->status > 0) {
                // A channel whose data lies beyond the indices or whose sample
                // file lies outside the header's directory says so; any other
                // refused section is a syntax error.
                status = c->status == st_beyond_indices || c->status == st_outside_dir ? c->status : st_header_syntax;
                return;
            }
            chans.push_back(std::move(c));
            break;
        }
        case ' ': more = false; break;
        case 0: status = st_header_syntax; return;
        default: break;   // an unknown section marker is skipped
        }
    }
    if (name_part(file) != name) {
        status = st_name_mismatch;
        return;
    }
    if (sampling.micros == 0) {
        status = st_zero_sampling;
        return;
    }
    std::int64_t longest = 0;
    for (const auto& c : chans)
        if (c) longest = std::max(longest, static_cast<std::int64_t>(c->offset) + c->length);
    length = static_cast<int>(longest);   // each channel ends at or below max_index
    status = st_ok;
}

int chan::init(std::ifstream& in, const std::string& dir) {
    init();
    std::string name_part, code_text;
    val<int> k_offset("offset", &offset), k_length("length", &length), k_channel("channel", &channel);
    val<std::string> k_file("file", &name_part), k_name("name", &name), k_unit("unit", &unit),
        k_comment("comment*", &comment), k_code("code", &code_text);
    val<double> k_scale("scale", &scale), k_sensitivity("sensitivity", &sensitivity), k_base("base", &base),
        k_rotation("rotation", &rotation);
    val<DT::time> k_delay("delay", &delay);
    basic_val* table[] = {&k_offset, &k_length, &k_channel,     &k_file, &k_name,     &k_unit, &k_comment,
                          &k_code,   &k_scale,  &k_sensitivity, &k_base, &k_rotation, &k_delay};
    const int r = iwqf::rdkey(static_cast<int>(std::size(table)), table, in);
    if (r != key_end) {
        status = st_channel_syntax;
        return r;
    }
    if (!plain_file_name(name_part)) {
        status = st_outside_dir;
        return key_bad_value;
    }
    // Every record must have a dataset index from record 0 up to max_index.
    if (length < 0 || static_cast<std::int64_t>(offset) + length > max_index) {
        status = st_beyond_indices;
        return key_bad_value;
    }
    const std::string* found = std::find(std::begin(cod), std::end(cod), code_text);
    if (found == std::end(cod)) {
        status = st_unknown_code;
        return key_bad_code;
    }
    file = dir + name_part;
    code = static_cast<int>(found - cod);
    status = st_not_opened;
    return key_end;
}
