/*
 * Parses semantic versions and the update manifest, and fills the target into the endpoint URL.
 * parse_version cuts off build metadata after '+', then the pre-release after '-', and requires
 * three dotted numbers checked by parse_number; valid_identifiers checks the dotted identifier
 * lists. compare_versions orders versions by the three numbers, then by pre-release fields.
 * parse_manifest parses JSON with a depth bound, reads the version, the optional texts and the
 * entry for one target, and allows only https package URLs, or http to the loopback when
 * allow_local is set.
 */
#include "platform/qt/update/update_manifest.h"

#include <vector>

#include "platform/url.h"

namespace cvn::platform::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros that fits 64 bits.
std::optional<unsigned long long> parse_number(std::string_view text) {
    // "0" is accepted; "07" and an empty text are refused.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned long long n = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // n * 10 + digit fits exactly when n <= (max - digit) / 10. Example: for
        // "18446744073709551616", n is 1844674407370955161 at the last digit, (max - 6) / 10 is
        // 1844674407370955160, so it is refused; with a last digit of 5 it passes and gives the
        // maximum.
        if (n > (~0ULL - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Empty parts are kept: "a..b" gives "a", "", "b", and "" gives one empty part, which lets
// valid_identifiers refuse empty identifiers.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Each identifier must be non-empty and use only letters, digits and '-'. With the flag set, an
// all-digit identifier may not start with 0: "01" is refused, while "0a" passes.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    for (auto id : split(text, '.')) {
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
            numeric = numeric && is_digit(c);
        }
        if (numeric_without_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

Error bad_manifest(const std::string& why) { return fail("the update manifest is invalid: " + why); }

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
    std::string_view core = text;
    // '+' is looked for first, so a '-' inside build metadata does not start a pre-release.
    // "1.2.3-rc.1+build-7" gives build "build-7", pre-release "rc.1", core "1.2.3".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    SemanticVersion v;
    // The first '-' starts the pre-release, so later hyphens belong to it: "1.0.0-a-b" has
    // pre-release "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
        core = core.substr(0, dash);
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    const auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
    // Both pre-releases are non-empty here. Fields are compared in turn: numerically when both are
    // numbers, a number below a non-number, otherwise by byte order; "alpha.1" ranks below
    // "alpha.beta".
    const auto xs = split(a.pre_release, '.'), ys = split(b.pre_release, '.');
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const auto xn = parse_number(xs[i]), yn = parse_number(ys[i]);
        if (xn && yn) {
            if (*xn != *yn) return *xn < *yn ? -1 : 1;
        } else if (xn || yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (const int c = xs[i].compare(ys[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // With an equal shared prefix, fewer fields rank lower: "alpha" is below "alpha.1".
    return xs.size() == ys.size() ? 0 : xs.size() < ys.size() ? -1 : 1;
}

Result<Manifest> parse_manifest(std::string_view body, std::string_view target, bool allow_local) {
    // The callback sees how many containers enclose a new one before it is
    // built; one too deep is left out, with all it holds, and the manifest
    // refused.
    bool too_deep = false;
    // Counting from 0 enclosing containers, a container that opens with MAX_REMOTE_JSON_DEPTH
    // containers around it is the first one refused.
    const auto bound_depth = [&too_deep](int enclosing, OrderedJson::parse_event_t event, OrderedJson&) {
        const bool opens =
            event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start;
        if (!opens || enclosing < MAX_REMOTE_JSON_DEPTH) return true;
        too_deep = true;
        return false;
    };
    // With false, bad JSON yields a discarded value instead of an exception.
    OrderedJson json = OrderedJson::parse(body, bound_depth, false);
    // Checked before is_discarded: leaving out only the deep part can still leave a valid value,
    // and the flag is what refuses it.
    if (too_deep) return bad_manifest("nested deeper than " + std::to_string(MAX_REMOTE_JSON_DEPTH) + " levels");
    if (json.is_discarded()) return bad_manifest("not JSON");
    if (!json.is_object()) return bad_manifest("not a JSON object");
    Manifest m;
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string()) return bad_manifest("no version");
    m.version = version->get<std::string>();
    if (!parse_version(m.version)) return bad_manifest("\"" + m.version + "\" is not a semantic version");
    // A missing or null key leaves the field unset; any other non-string refuses the manifest.
    for (auto [key, out] : {std::pair{"notes", &m.notes}, std::pair{"pub_date", &m.pub_date}}) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_string()) return bad_manifest(std::string("\"") + key + "\" is not a string");
        *out = it->get<std::string>();
    }
    const auto platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object()) return bad_manifest("no platforms");
    // Only the entry for `target` is read; entries for other targets are not checked.
    const auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object())
        return bad_manifest("no entry for the platform \"" + std::string(target) + "\"");
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string()) return bad_manifest("no package url");
    if (signature == entry->end() || !signature->is_string()) return bad_manifest("no package signature");
    m.url = url->get<std::string>();
    m.signature = signature->get<std::string>();
    // The URL must parse and have an authority with a non-empty host and no user info; plain http
    // passes only with allow_local and a loopback host.
    const auto parsed = parse_url(m.url);
    const bool ok = parsed && parsed->has_authority && !parsed->has_userinfo && !parsed->host.empty() &&
                    (parsed->scheme == "https" ||
                     (allow_local && parsed->scheme == "http" && is_loopback_host(parsed->host)));
    if (!ok) return bad_manifest("the package url must be https: " + m.url);
    // Moved in only after every check, so raw keeps the whole object, keys not read here included.
    m.raw = std::move(json);
    return m;
}

std::string endpoint_for(std::string endpoint, std::string_view target) {
    constexpr std::string_view PLACEHOLDER = "{{target}}";
    std::size_t at = endpoint.find(PLACEHOLDER);
    while (at != std::string::npos) {
        endpoint.replace(at, PLACEHOLDER.size(), target);
        // The search resumes after the inserted text, so a target that contains the placeholder is
        // not replaced again.
        at = endpoint.find(PLACEHOLDER, at + target.size());
    }
    return endpoint;
}

}  // namespace cvn::platform::update
