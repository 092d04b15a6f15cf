// The input file-name rule: which names are inputs, the two eight-digit
// dates, the window and the sample count they give, and the dataset an input
// becomes; the date texts of names.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "converter/text.h"
#include "formats/format.h"
#include "formats/text.h"

// Tests digits only, so an impossible date such as 20241399 still passes; whether the first day is
// a real date shows in start_ok of window_of. The lambda returns "" past the end of the name,
// where substr could throw, and a piece cut short fails the size test.
bool names_a_window(const std::string& name) {
    const auto digits = [&name](std::size_t at) { return at < name.size() ? name.substr(at, date_digits) : ""; };
    const std::string first = digits(start_at), last = digits(end_at);
    return first.size() == date_digits && last.size() == date_digits && is_digits(first) && is_digits(last);
}

// Never fails outright: callers check start_ok and that start lies before end before they use
// samples.
window window_of(const std::string& name) {
    window w;
    const auto digits = [&name](std::size_t at) { return at < name.size() ? name.substr(at, date_digits) : ""; };
    const std::string first = digits(start_at), last = digits(end_at);
    w.named = names_a_window(name);
    w.start_ok = w.start.set(filename_to_dt_wqf(first));
    w.end.set(filename_to_dt_wqf(last));
    // Both ends count, at one sample a second: 20240101 to 20240102 is 86400 s apart and gives
    // 86401 samples. Equal or inverted dates leave samples as window sets it.
    if (w.start.micros < w.end.micros) w.samples = (w.end.micros - w.start.micros) / DT::us_per_second + 1;
    return w;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    // No separator is added, so out_dir must bring its own trailing slash. A name of four
    // characters or fewer yields out_dir alone.
    return out_dir + name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
}

bool input_name(const std::string& name) {
    // Also keeps the substr below in range.
    if (name.size() <= 25) return false;
    const std::string end = name.substr(name.size() - 3);
    // Mixed case such as "Txt" is refused, and no dot is required before the ending.
    return end == "txt" || end == "TXT";
}

namespace {

bool is_directory(const std::string& directory, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    // Some file systems report no type, and a link reports only itself; both need stat, which
    // follows the link to its target.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st;
    // When stat fails, as on a dangling link, the entry counts as no directory and stays listed.
    return stat((directory + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}   // namespace

// Names come in readdir's order, unsorted. A directory that cannot be opened gives the same empty
// list as one without inputs.
std::vector<std::string> read_dir(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = opendir(directory.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The name is tested first, so stat is spent only on entries that could be inputs.
        if (input_name(name) && !is_directory(directory, e)) names.push_back(name);
    }
    closedir(d);
    return names;
}

std::string filename_to_dt_wqf(const std::string& digits) {
    // A missing character becomes "?": it falls into the day, which the date
    // parser then refuses.
    std::string d = digits;
    // Without the padding, substr(6, 2) would throw on fewer than six characters.
    if (d.size() < 8) d.resize(8, '?');
    // "20240315" becomes "15.03.2024 00:00:00"; anything after the eighth character is ignored.
    return d.substr(6, 2) + "." + d.substr(4, 2) + "." + d.substr(0, 4) + " 00:00:00";
}

// Same layout as filename_to_dt_wqf, but the parts go in as given: nothing is padded or checked.
std::string to_dt_wqf(const std::string& year, const std::string& month, const std::string& day, const std::string& hour,
                      const std::string& minute, const std::string& second) {
    return day + "." + month + "." + year + " " + hour + ":" + minute + ":" + second;
}

std::string merges(const std::string& first, const std::string& second) { return first + " " + second; }

// ---- the row of the format table ----

namespace formats::text {

namespace {

// corvane's text files are known by their name alone.
bool detect(const input_file& input) { return input_name(input.name) && names_a_window(input.name); }

// The header on disk against the one the run would write, byte for byte.
bool is_current(input_file& input, const iwqf& d, const convert_options& options) {
    // Binary mode keeps the bytes as stored. A header that cannot be opened reads as empty text.
    std::ifstream text(d.file + iwqf::ext, std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()};
    // Samples are not compared. The input's path is part of the header's comment, so the same file
    // reached by another path does not match.
    return on_disk == expected_header(input.path, input.name, d.file, options);
}

conversion_end import(input_file& input, const std::string& dataset, const convert_options& options,
                      convert_result& result) {
    // The overload without a reporter: no progress text is printed, and the outcome travels in the
    // return value and result.
    return import_text(input, dataset, options, result);
}

std::string set_names(convert_options& options, const std::string& value) {
    // Stored before the check, so a refused value stays in options.names; the caller must heed the
    // returned text, where empty means accepted.
    options.names = comma_list(value);
    if (options.names.size() != 3 ||
        std::any_of(options.names.begin(), options.names.end(), [](const std::string& n) { return n.empty(); }))
        return "--names: three names separated by commas expected: '" + value + "'";
    return {};
}

}   // namespace

// Built once, at the first call; every caller shares the same constant row.
const format& row() {
    static const format f{
        .name = "text",
        .label = "text",
        .summary = "corvane's input: a header line, then Hx Hy Hz per second",
        .detect = detect,
        .dataset_name = [](const std::string& file_name) { return dataset_path("", file_name); },
        .import = import,
        .is_current = is_current,
        .known_by = "a text file named as corvane's inputs",
        .reads =
            "Text files named as corvane's inputs (more than 25 characters ending in\n"
            "txt or TXT, the first and last day as YYYYMMDD at characters 8 and 17)\n"
            "give exactly corvane's dataset: OUTDIR/ and the name without its last\n"
            "four characters.",
        .import_options = {{"names", "A,B,C", "text files: the three channels' names (default\nHx,Hy,Hz)", set_names}}};
    return f;
}

}   // namespace formats::text
