// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

#include "sim/client/sim_init_data.h"

#include <cstring>
#include <vector>

namespace {

// Edits and reads an XML-like text by finding tag positions and then splicing the string, with no
// tree built. A scan turns the text into a flat list of tags with byte offsets and depths; the
// container is located in that list by its path of names, and then a direct child inside it.
// Setting a child replaces its whole span or inserts a new element before the container's end tag.
// Offsets hold for the text that was scanned, so after an edit the document has to be scanned
// again before more tags are looked up.
enum class TAG_KIND { start, end, empty };

// One tag as a half-open byte range [begin, end) of the scanned text. A start tag and its end tag
// carry the same depth, which is what pairs them.
struct TAG {
    size_t begin = 0;  // position of '<'
    size_t end = 0;    // one past '>'
    std::string name;
    TAG_KIND kind = TAG_KIND::start;
    int depth = 0;  // depth of the element the tag belongs to (root = 1)
};

// The tags of `doc` with their element depth; comments, processing instructions, declarations
// and CDATA sections are passed over. An unterminated tag ends the scan.
std::vector<TAG> scan_tags(const std::string& doc) {
    std::vector<TAG> tags;
    int depth = 0;
    size_t pos = 0;
    while ((pos = doc.find('<', pos)) != std::string::npos) {
        // Comments and CDATA sections are tested before the search for '>', since they may hold
        // '<' and '>' as plain text. One without its terminator moves pos to the end of the text,
        // so the loop finishes with the tags found so far.
        if (doc.compare(pos, 4, "<!--") == 0) {
            size_t e = doc.find("-->", pos + 4);
            pos = e == std::string::npos ? doc.size() : e + 3;
            continue;
        }
        if (doc.compare(pos, 9, "<![CDATA[") == 0) {
            size_t e = doc.find("]]>", pos + 9);
            pos = e == std::string::npos ? doc.size() : e + 3;
            continue;
        }
        size_t close = doc.find('>', pos);
        if (close == std::string::npos) {
            break;
        }
        // Reading pos + 1 stays in range, because a '>' was found after the '<'.
        if (doc[pos + 1] == '?' || doc[pos + 1] == '!') {
            pos = close + 1;
            continue;
        }
        TAG t;
        t.begin = pos;
        t.end = close + 1;
        std::string body = doc.substr(pos + 1, close - pos - 1);
        if (!body.empty() && body[0] == '/') {
            t.kind = TAG_KIND::end;
            body.erase(0, 1);
        } else if (!body.empty() && body.back() == '/') {
            t.kind = TAG_KIND::empty;
            body.pop_back();
        }
        // The name stops at the first blank, so attributes are left out: "venue name=..." gives
        // "venue", and "vbox_window " (its slash already removed) gives "vbox_window".
        t.name = body.substr(0, body.find_first_of(" \t\r\n"));
        // An end tag takes the depth before the decrement, and an empty element counts as one
        // level below its parent without changing the counter. For <a><b></b><c/></a> the depths
        // are 1, 2, 2, 2, 1.
        if (t.kind == TAG_KIND::start) {
            t.depth = ++depth;
        } else if (t.kind == TAG_KIND::end) {
            t.depth = depth--;
        } else {
            t.depth = depth + 1;
        }
        tags.push_back(t);
        pos = close + 1;
    }
    return tags;
}

// Index of the end tag that closes the start tag at index i, or -1.
int matching_end(const std::vector<TAG>& tags, size_t i) {
    for (size_t j = i + 1; j < tags.size(); j++) {
        if (tags[j].kind == TAG_KIND::end && tags[j].depth == tags[i].depth) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

// Span of the container: index of its start tag and of its end tag, found by the path of
// names from the root; false when missing.
bool find_container(const std::vector<TAG>& tags, const std::vector<std::string>& path,
                    size_t& start, size_t& end) {
    size_t from = 0, to = tags.size();
    for (size_t level = 0; level < path.size(); level++) {
        bool found = false;
        for (size_t i = from; i < to; i++) {
            if (tags[i].kind == TAG_KIND::start && tags[i].depth == static_cast<int>(level) + 1 &&
                tags[i].name == path[level]) {
                int e = matching_end(tags, i);
                if (e < 0) {
                    return false;
                }
                start = i;
                end = static_cast<size_t>(e);
                // Narrowing the range keeps the next name inside this element, so an equal name
                // under a sibling is not matched.
                from = i + 1;
                to = end;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Byte span [first, last) of the direct child `name` of the container, or false.
bool find_child(const std::string& doc, const std::vector<std::string>& path,
                const std::string& name, size_t& first, size_t& last, size_t& content_first,
                size_t& content_last) {
    std::vector<TAG> tags = scan_tags(doc);
    size_t cs = 0, ce = 0;
    if (!find_container(tags, path, cs, ce)) {
        return false;
    }
    // The container sits at depth path.size(), so its children are one deeper: with the path
    // app_init_data, global_preferences they have depth 3.
    int child_depth = static_cast<int>(path.size()) + 1;
    for (size_t i = cs + 1; i < ce; i++) {
        if (tags[i].depth != child_depth || tags[i].name != name || tags[i].kind == TAG_KIND::end) {
            continue;
        }
        if (tags[i].kind == TAG_KIND::empty) {
            first = tags[i].begin;
            last = tags[i].end;
            // Both content bounds coincide, so a caller taking the substring gets an empty text.
            content_first = content_last = last;
            return true;
        }
        int e = matching_end(tags, i);
        if (e < 0) {
            return false;
        }
        first = tags[i].begin;
        last = tags[e].end;
        content_first = tags[i].end;
        content_last = tags[e].begin;
        return true;
    }
    return false;
}

// The value goes in as given, so the caller escapes it or passes markup on purpose. Returns "" on
// success; on an error the document is unchanged.
std::string set_child(std::string& doc, const std::vector<std::string>& path,
                      const std::string& name, const std::string& value) {
    std::string element = "<" + name + ">" + value + "</" + name + ">";
    size_t first, last, cf, cl;
    if (find_child(doc, path, name, first, last, cf, cl)) {
        // The old element is replaced from its start tag through its end tag, so attributes it had
        // are dropped.
        doc.replace(first, last - first, element);
        return "";
    }
    // find_child also fails when the container itself is missing, so the container is looked up
    // again to tell that case from a missing child.
    std::vector<TAG> tags = scan_tags(doc);
    size_t cs = 0, ce = 0;
    if (!find_container(tags, path, cs, ce)) {
        return "no <" + path.back() + "> element with its end tag in the init data";
    }
    // Inserting at the '<' of the end tag makes the new element the last child, and the newline
    // puts the end tag on a line of its own.
    doc.insert(tags[ce].begin, element + "\n");
    return "";
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". An '&' that starts none of the five entities is copied as it is.
std::string unescape(const std::string& s) {
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        bool done = false;
        if (s[i] == '&') {
            for (const auto& e : entities) {
                size_t n = strlen(e.first);
                if (s.compare(i, n, e.first) == 0) {
                    out += e.second;
                    // The loop adds the last step itself, so the index moves by n - 1.
                    i += n - 1;
                    done = true;
                    break;
                }
            }
        }
        if (!done) {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Works per input character, so text that is already escaped is escaped once more: "&lt;" becomes
// "&amp;lt;".
std::string sim_xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string sim_set_init_element(std::string& doc, const std::string& name,
                                 const std::string& value) {
    return set_child(doc, {"app_init_data"}, name, value);
}

std::string sim_set_pref_element(std::string& doc, const std::string& name,
                                 const std::string& value) {
    std::vector<TAG> tags = scan_tags(doc);
    size_t cs, ce;
    if (!find_container(tags, {"app_init_data", "global_preferences"}, cs, ce)) {
        // This also covers <global_preferences/>, which is no container for find_container:
        // set_child replaces it with a start and end tag pair. The newline as content puts the end
        // tag on its own line, ready for the insertion below.
        std::string e = set_child(doc, {"app_init_data"}, "global_preferences", "\n");
        if (!e.empty()) {
            return e;
        }
    }
    return set_child(doc, {"app_init_data", "global_preferences"}, name, value);
}

bool sim_get_element(const std::string& doc, const std::string& name, bool in_prefs,
                     std::string& value) {
    std::vector<std::string> path = {"app_init_data"};
    if (in_prefs) {
        path.push_back("global_preferences");
    }
    size_t first, last, cf, cl;
    if (!find_child(doc, path, name, first, last, cf, cl)) {
        return false;
    }
    // The value is assigned on success alone; an empty element gives true with "".
    value = unescape(doc.substr(cf, cl - cf));
    return true;
}
