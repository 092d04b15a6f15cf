// Flags over the datasets of a series: each stored with the datasets whose
// samples it meets.
#include <algorithm>
#include <map>
#include <set>

#include "dataset/series.h"

// Treats the flags kept with the datasets of a series as flags of the whole series. Reading joins
// the copies that share an ID into one flag, while adding cuts a flag into one part for each
// dataset whose span it meets. Adding and removing both check the whole request before the first
// flags::change, so a refused request alters nothing. The changes then go dataset by dataset, and
// a failure part-way leaves the earlier datasets changed.
std::vector<flags::flag> series_flags(const series& s) {
    std::map<std::string, flags::flag> by_id;
    for (std::size_t k = 0; k < s.size(); ++k)
        for (const flags::flag& f : *s.at(k).flags) {
            // The first copy met supplies the channels and other fields; later copies only widen
            // the times. Parts 0 to 40 and 50 to 90 come out as one flag 0 to 90.
            const auto [it, fresh] = by_id.emplace(f.id, f);
            if (!fresh) {
                it->second.from = std::min(it->second.from, f.from);
                it->second.to = std::max(it->second.to, f.to);
            }
        }
    std::vector<flags::flag> out;
    for (auto& [id, f] : by_id) out.push_back(std::move(f));
    // The map hands the flags over in ID order, and the stable sort keeps that order among flags
    // that begin together.
    std::stable_sort(out.begin(), out.end(), [](const flags::flag& a, const flags::flag& b) { return a.from < b.from; });
    return out;
}

bool add_flags(const series& s, const std::vector<flags::flag>& list, bool sync, std::string& why) {
    const iwqf& head = s.head();
    const std::int64_t t0 = head.date.micros, step = head.sampling.micros;
    std::vector<std::vector<flags::flag>> parts(s.size());
    std::set<std::string> given;
    for (const flags::flag& f : list) {
        const std::string named = "flag " + f.id + ": ";
        if (!flags::valid_id(f.id)) return why = "the ID '" + f.id + "' is not 16 lower-case hex digits", false;
        if (!given.insert(f.id).second) return why = named + "given twice", false;
        for (const std::string& name : f.channels) {
            const bool known =
                std::any_of(head.chans.begin(), head.chans.end(), [&](const auto& c) { return c->name == name; });
            if (!known) return why = named + "no channel named '" + name + "'", false;
        }
        // Equal times pass: a flag may cover a single instant.
        if (f.from > f.to) return why = named + "it ends before it begins", false;
        bool met = false;
        for (std::size_t k = 0; k < s.size(); ++k) {
            const series::member& m = s.at(k);
            // An empty member has no last sample: end - 1 would fall before first.
            if (m.first >= m.end) continue;
            // The member's end is exclusive, so last is the time of its final sample. With t0 0,
            // step 10, first 3 and end 6 the span is 30 to 50, and a flag 44 to 70 is stored here
            // as 44 to 50.
            const std::int64_t first = t0 + m.first * step, last = t0 + (m.end - 1) * step;
            if (f.to < first || f.from > last) continue;
            flags::flag part = f;
            part.from = std::max(f.from, first);
            part.to = std::min(f.to, last);
            parts[k].push_back(std::move(part));
            met = true;
        }
        if (!met) return why = named + "no dataset of the series holds samples within its times", false;
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (parts[k].empty()) continue;
        std::set<std::string> ids;
        for (const flags::flag& f : parts[k]) ids.insert(f.id);
        const bool ok = flags::change(
            s.at(k).d->file,
            [&](std::vector<flags::flag>& held, std::string&) {
                // Held flags with a given ID go before the new parts come in, so this dataset
                // never ends up with both.
                held.erase(
                    std::remove_if(held.begin(), held.end(), [&](const flags::flag& g) { return ids.count(g.id) > 0; }),
                    held.end());
                held.insert(held.end(), parts[k].begin(), parts[k].end());
                return true;
            },
            sync, why);
        if (!ok) return false;
    }
    return true;
}

bool remove_flags(const series& s, const std::vector<std::string>& ids, bool sync, std::string& why) {
    std::set<std::string> held;
    for (std::size_t k = 0; k < s.size(); ++k)
        for (const flags::flag& f : *s.at(k).flags) held.insert(f.id);
    for (const std::string& id : ids)
        if (!held.count(id)) return why = "no flag with the ID '" + id + "'", false;
    // As a set, an ID listed twice counts once.
    const std::set<std::string> gone(ids.begin(), ids.end());
    for (std::size_t k = 0; k < s.size(); ++k) {
        const series::member& m = s.at(k);
        // A dataset holding none of the IDs is passed over without a call to flags::change.
        if (std::none_of(m.flags->begin(), m.flags->end(), [&](const flags::flag& f) { return gone.count(f.id) > 0; }))
            continue;
        const bool ok = flags::change(
            m.d->file,
            [&](std::vector<flags::flag>& list, std::string&) {
                list.erase(
                    std::remove_if(list.begin(), list.end(), [&](const flags::flag& f) { return gone.count(f.id) > 0; }),
                    list.end());
                return true;
            },
            sync, why);
        if (!ok) return false;
    }
    return true;
}
