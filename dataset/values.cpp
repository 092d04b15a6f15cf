// Typed header values.
#include <sstream>

#include "dataset/wqf.h"

namespace {

// After a number, date or interval: blanks, then the terminator.
bool terminated(std::ifstream& in, char terminator, int& state) {
    // A stream that failed on the value gives up nothing more. A wrong character after the blanks
    // is consumed and gives -2 with the stream still good; a missing one fails the stream.
    int c = 0;
    if (in) {
        do c = in.get();
        while (in && DT::blank(c));
    }
    if (!in) {
        state = -2;
        return false;
    }
    state = c == static_cast<unsigned char>(terminator) ? 1 : -2;
    return state == 1;
}

}   // namespace

template <class T>
bool val<T>::set(std::ifstream& in, char terminator) {
    in >> *dest;
    return terminated(in, terminator, state);
}

// Intervals also in the form the writer gives negative ones ("-  4.5s").
template <>
bool val<DT::time>::set(std::ifstream& in, char terminator) {
    DT::readSigned(in, *dest);
    return terminated(in, terminator, state);
}

template <>
bool val<std::string>::set(std::ifstream& in, char terminator) {
    std::string& s = *dest;
    s.clear();
    // get() returns bytes as 0 to 255, so the terminator is converted the same way before
    // comparing.
    const int end = static_cast<unsigned char>(terminator);
    const bool verbatim = !key.empty() && key.back() == '*';
    // Starting as if after a blank drops the leading ones.
    bool after_blank = true;
    for (;;) {
        const int c = in.get();
        if (!in) break;
        // At the end of the data peek() sets only the end bit, so a final terminator still counts
        // as success.
        if (c == end) {
            if (in.peek() != end) break;   // a single terminator ends the value
            in.get();
            s += terminator;
            after_blank = false;
        } else if (verbatim) {
            s += static_cast<char>(c);
        } else if (DT::blank(c)) {
            if (!after_blank) s += ' ';
            after_blank = true;
        } else {
            s += static_cast<char>(c);
            after_blank = false;
        }
    }
    // Runs were squeezed above, so at most one space can trail.
    if (!verbatim && !s.empty() && after_blank && s.back() == ' ') s.pop_back();
    state = in ? 1 : -2;
    return state == 1;
}

template <class T>
std::string& val<T>::get() {
    if (state < 0) {
        formatted.clear();
    } else {
        std::ostringstream s;
        s.imbue(std::locale::classic());
        s << *dest;
        formatted = s.str();
    }
    return formatted;
}

// set() and get() are defined in this file, so a val of another type needs its own line here to
// link.
template class val<int>;
template class val<double>;
template class val<std::string>;
template class val<DT::date>;
template class val<DT::time>;

// The result of set() is dropped; callers must look at v.state, as a wrong terminator leaves the
// stream good.
std::ifstream& operator>>(std::ifstream& in, basic_val& v) {
    v.set(in, '}');
    return in;
}
