// The input file-name rule: the two eight-digit dates, the window and the
// sample count they give, and the dataset an input becomes.
#include "converter/text.h"
#include "converter/text_input.h"

bool names_a_window(const std::string& name) {
    const auto digits = [&name](std::size_t at) { return at < name.size() ? name.substr(at, date_digits) : ""; };
    const std::string first = digits(start_at), last = digits(end_at);
    return first.size() == date_digits && last.size() == date_digits && is_digits(first) && is_digits(last);
}

window window_of(const std::string& name) {
    window w;
    const auto digits = [&name](std::size_t at) { return at < name.size() ? name.substr(at, date_digits) : ""; };
    const std::string first = digits(start_at), last = digits(end_at);
    w.named = names_a_window(name);
    w.start_ok = w.start.set(filename_to_dt_wqf(first));
    w.end.set(filename_to_dt_wqf(last));
    if (w.start.micros < w.end.micros) w.samples = (w.end.micros - w.start.micros) / DT::us_per_second + 1;
    return w;
}

std::string dataset_path(const std::string& out_dir, const std::string& name) {
    return out_dir + name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
}
