// The command table: the page's calls, their arguments decoded by key in the table's order,
// and the answers serialised with their members in record order.

#include <array>
#include <limits>

#include "sorvane/desk.hpp"
#include "sorvane/text.hpp"

namespace sorvane_desk_lib {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Answer = std::expected<ordered_json, std::string>;

// Words for the "found ..." part of a refusal, with an article where English wants one, so they
// fit into invalid() and into dispatch()'s message about the arguments as a whole. The default
// branch takes the kinds that JSON text can't produce, such as nlohmann's binary and discarded
// values.
std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return value.get<std::int64_t>() < 0 && value.is_number_integer()
                                                        ? "a negative number"
                                                        : "a number";
        case json::value_t::number_float: return "a number with a fraction";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a value of another kind";
    }
}

// A JSON integer from 0 to `max`. Values built in memory may be signed even when positive;
// text parsed from the page gives unsigned ones.
std::optional<std::uint64_t> whole_number(const json& value, std::uint64_t max) {
    std::uint64_t n = 0;
    // nlohmann's is_number_integer() is also true for unsigned values, so the unsigned test has to
    // come first: read as signed, a number above 9223372036854775807 would come out negative and
    // be refused.
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(signed_value);
    } else {
        // Fractions end here even when they amount to a whole number: 2.0 parses as a float and is
        // refused, and so is the string "2".
        return std::nullopt;
    }
    // The limit is inclusive: with max 255, 255 passes and 256 gives nullopt. Callers rely on this
    // when they narrow the result to 8 or 32 bits.
    if (n > max) return std::nullopt;
    return n;
}

// Reads one call's arguments. Every failure names the key and the command, and the command
// does not run.
class Arguments {
public:
    Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

    // A required string. find() gives nullptr only for an absent key or for null args, so an
    // explicit null gets the "expected a string, found null" message and not the "Missing
    // argument" one. An empty string passes.
    std::expected<std::string, std::string> text(const char* key) const {
        const json* value = find(key);
        if (value == nullptr) return std::unexpected(missing(key));
        if (!value->is_string()) return std::unexpected(invalid(key, "a string", *value));
        return value->get<std::string>();
    }

    std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<std::string>();
        if (!value->is_string()) return std::unexpected(invalid(key, "a string or null", *value));
        return value->get<std::string>();
    }

    // Absent and null count as false, so the page may leave the flag out. Other kinds aren't
    // converted: 1 or "true" is refused.
    std::expected<bool, std::string> flag(const char* key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return false;
        if (!value->is_boolean()) return std::unexpected(invalid(key, "a boolean or null", *value));
        return value->get<bool>();
    }

    std::expected<std::uint64_t, std::string> whole_number(const char* key) const {
        const json* value = find(key);
        if (value == nullptr) return std::unexpected(missing(key));
        // The qualified name is needed: inside the class, plain whole_number means this member,
        // which hides the free function. With the largest 64-bit value as limit, only the kind and
        // the sign can fail.
        const auto n = sorvane_desk_lib::whole_number(*value, std::numeric_limits<std::uint64_t>::max());
        if (!n) return std::unexpected(invalid(key, "a whole number (0 or more)", *value));
        return *n;
    }

    // Decodes the nested object under `key`. The outer value is checked first, then path, then the
    // optional strings, then the numbers, and the first misfit ends the decoding. Members not
    // named here are ignored.
    std::expected<PrintRequest, std::string> print_request(const char* key) const {
        const json* value = find(key);
        if (value == nullptr) return std::unexpected(missing(key));
        if (!value->is_object()) return std::unexpected(invalid(key, "an object", *value));
        const auto bad = [&](const char* member, const char* expected) {
            return std::unexpected(prefix(key) + "its member \"" + member + "\" must be " + expected + ".");
        };
        PrintRequest request;
        const auto path = value->find("path");
        if (path == value->end()) return bad("path", "present, a string");
        if (!path->is_string()) return bad("path", "a string");
        request.path = path->get<std::string>();
        // The page's spelling is paired with the field it fills. A member that is absent or null
        // leaves its field as PrintRequest initialises it; the list's order decides which of
        // several bad members is reported.
        for (const auto& [member, field] :
             {std::pair{"printer", &request.printer}, std::pair{"label", &request.label},
              std::pair{"pageMode", &request.page_mode}, std::pair{"pageRange", &request.page_range},
              std::pair{"fit", &request.fit}, std::pair{"rotate", &request.rotate}, std::pair{"dither", &request.dither}}) {
            const auto it = value->find(member);
            if (it == value->end() || it->is_null()) continue;
            if (!it->is_string()) return bad(member, "a string or null");
            *field = it->get<std::string>();
        }
        // Three outcomes are folded into the return type: an error for a misfit, an empty optional
        // for an absent or null member, and a number within `max`. The loop below has to look at
        // both layers, hence `*n` and then `**n`.
        const auto number = [&](const char* member, std::uint64_t max) -> std::expected<std::optional<std::uint64_t>, std::string> {
            const auto it = value->find(member);
            if (it == value->end() || it->is_null()) return std::optional<std::uint64_t>();
            const auto n = sorvane_desk_lib::whole_number(*it, max);
            if (!n) {
                return bad(member, max == 255 ? "a whole number from 0 to 255, or null"
                                              : "a whole number from 0 to 4294967295, or null");
            }
            return n;
        };
        constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
        // One row per number. The limit is checked by number() before store narrows the value, so
        // a threshold of 256 is refused and can't wrap to 0. A row's max must therefore fit the
        // type its store casts to.
        struct NumberMember {
            const char* name;
            std::uint64_t max;
            void (*store)(PrintRequest&, std::uint64_t);
        };
        // In this order: the first member that does not fit is the one reported.
        static constexpr NumberMember number_members[] = {
            {"dpi", u32_max, [](PrintRequest& r, std::uint64_t n) { r.dpi = static_cast<std::uint32_t>(n); }},
            {"copies", u32_max, [](PrintRequest& r, std::uint64_t n) { r.copies = static_cast<std::uint32_t>(n); }},
            {"threshold", 255, [](PrintRequest& r, std::uint64_t n) { r.threshold = static_cast<std::uint8_t>(n); }},
            {"darkness", 255, [](PrintRequest& r, std::uint64_t n) { r.darkness = static_cast<std::uint8_t>(n); }},
            {"speed", 255, [](PrintRequest& r, std::uint64_t n) { r.speed = static_cast<std::uint8_t>(n); }},
            {"page", u32_max, [](PrintRequest& r, std::uint64_t n) { r.page = n; }},
        };
        for (const auto& member : number_members) {
            auto n = number(member.name, member.max);
            if (!n) return std::unexpected(n.error());
            if (*n) member.store(request, **n);
        }
        return request;
    }

    // Unlike print_request(), this reads its keys from the call's own arguments, with no enclosing
    // object, so optional_text() and invalid() can word the errors. The keys are tried in the
    // order fit, rotate, dither, threshold.
    std::expected<sorvane_core::ConversionChoices, std::string> conversion_choices() const {
        sorvane_core::ConversionChoices choices;
        for (const auto& [key, field] : {std::pair{"fit", &choices.fit}, std::pair{"rotate", &choices.rotate},
                                         std::pair{"dither", &choices.dither}}) {
            auto value = optional_text(key);
            if (!value) return std::unexpected(value.error());
            *field = *value;
        }
        const json* threshold = find("threshold");
        if (threshold != nullptr && !threshold->is_null()) {
            const auto n = sorvane_desk_lib::whole_number(*threshold, 255);
            if (!n) return std::unexpected(invalid("threshold", "a whole number from 0 to 255, or null", *threshold));
            choices.threshold = static_cast<std::uint8_t>(*n);
        }
        return choices;
    }

private:
    // Null args behave like an empty object: required keys turn up missing and optional ones count
    // as not given. The pointer leads into args_ and is good only as long as that JSON is.
    const json* find(const char* key) const {
        if (!args_.is_object()) return nullptr;
        const auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    std::string prefix(const char* key) const {
        return "Invalid argument \"" + std::string(key) + "\" for command \"" + std::string(command_) + "\": ";
    }
    std::string missing(const char* key) const {
        return "Missing argument \"" + std::string(key) + "\" for command \"" + std::string(command_) + "\".";
    }
    std::string invalid(const char* key, const char* expected, const json& found) const {
        return prefix(key) + "expected " + expected + ", found " + type_name(found) + ".";
    }

    // Both members only refer to what the caller owns: the command's text and the JSON must
    // outlive this object. dispatch() keeps it on its stack for one call, which satisfies that.
    std::string_view command_;
    const json& args_;
};

// Turns a command's result into the page's answer: the error text passes through, and a value goes
// to the to_json overload for its type. An optional preview and a void result have their own
// overloads below, which are preferred to the template.
template <class T>
Answer answer(CommandResult<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return to_json(*result);
}

// An empty optional is a success without a document, as when the file dialog is cancelled in
// choose_pdf(); the page receives null, not an error.
Answer answer(CommandResult<std::optional<PdfPreviewPayload>> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return *result ? to_json(**result) : ordered_json(nullptr);
}

Answer answer(CommandResult<void> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return ordered_json(nullptr);
}

struct Call {
    const AppHandle& app;
    const sorvane_cups::CommandRunner& runner;
    const Arguments& args;
};

using Handler = Answer (*)(const Call&);

// Decoding a key stops the call at the first argument that does not fit.
#define SORVANE_ARG(var, expr)              \
    auto var = (expr);                      \
    if (!var) return std::unexpected(var.error())

// The size is written out and has to match the rows: one row too many does not compile, one too
// few leaves an entry with an empty name and a null handler, which an empty command would match.
// Handlers are plain function pointers, so the lambdas can't capture and take what they need from
// Call. Those using SORVANE_ARG spell out `-> Answer`, because their return statements have
// different types.
const std::array<std::pair<std::string_view, Handler>, 16> command_table = {{
    {"bootstrap_state", [](const Call& c) { return answer(bootstrap_state(c.app, c.runner)); }},
    {"refresh_environment",
     [](const Call& c) -> Answer {
         SORVANE_ARG(requested, c.args.optional_text("requestedPrinter"));
         return answer(refresh_environment(c.app, c.runner, *requested));
     }},
    {"save_preferences",
     [](const Call& c) -> Answer {
         SORVANE_ARG(printer, c.args.optional_text("printer"));
         SORVANE_ARG(label, c.args.optional_text("label"));
         SORVANE_ARG(custom, c.args.flag("saveCustomLabel"));
         return answer(save_preferences(*printer, *label, *custom));
     }},
    {"save_custom_label",
     [](const Call& c) -> Answer {
         SORVANE_ARG(label, c.args.text("label"));
         return answer(save_custom_label(*label));
     }},
    {"choose_pdf", [](const Call& c) { return answer(choose_pdf(c.app)); }},
    {"import_pdf_data",
     [](const Call& c) -> Answer {
         SORVANE_ARG(filename, c.args.text("filename"));
         SORVANE_ARG(data, c.args.text("dataBase64"));
         return answer(import_pdf_data(*filename, *data));
     }},
    {"render_pdf_page",
     [](const Call& c) -> Answer {
         SORVANE_ARG(path, c.args.text("path"));
         SORVANE_ARG(page, c.args.whole_number("pageIndex"));
         return answer(render_pdf_page(*path, *page));
     }},
    {"print_pdf",
     [](const Call& c) -> Answer {
         SORVANE_ARG(request, c.args.print_request("request"));
         return answer(print_pdf(c.runner, *request));
     }},
    {"count_labels",
     [](const Call& c) -> Answer {
         SORVANE_ARG(request, c.args.print_request("request"));
         SORVANE_ARG(pages, c.args.whole_number("pageCount"));
         return answer(count_labels(*request, *pages));
     }},
    {"check_label_size",
     [](const Call& c) -> Answer {
         SORVANE_ARG(label, c.args.text("label"));
         return answer(check_label_size(*label));
     }},
    {"preview_label",
     [](const Call& c) -> Answer {
         SORVANE_ARG(request, c.args.print_request("request"));
         SORVANE_ARG(page, c.args.whole_number("pageIndex"));
         return answer(preview_label(*request, *page));
     }},
    {"save_conversion",
     [](const Call& c) -> Answer {
         SORVANE_ARG(choices, c.args.conversion_choices());
         return answer(save_conversion(*choices));
     }},
    {"open_help_url",
     [](const Call& c) -> Answer {
         SORVANE_ARG(url, c.args.optional_text("url"));
         return answer(open_help_url(c.runner, *url));
     }},
    {"get_driver_status",
     [](const Call& c) -> Answer {
         SORVANE_ARG(queue, c.args.optional_text("queueName"));
         // The status comes as a plain snapshot, not as a CommandResult, so there is no error to
         // unpack and it goes to to_json without answer().
         return to_json(get_driver_status(c.app, c.runner, *queue));
     }},
    {"install_system_driver",
     [](const Call& c) -> Answer {
         SORVANE_ARG(queue, c.args.optional_text("queueName"));
         SORVANE_ARG(device, c.args.text("device"));
         SORVANE_ARG(make_default, c.args.flag("makeDefault"));
         return answer(install_system_driver(c.app, c.runner, *queue, *device, *make_default));
     }},
    {"uninstall_system_driver",
     [](const Call& c) -> Answer {
         SORVANE_ARG(queue, c.args.optional_text("queueName"));
         SORVANE_ARG(remove_files, c.args.flag("removeFiles"));
         return answer(uninstall_system_driver(c.app, c.runner, *queue, *remove_files));
     }},
}};

#undef SORVANE_ARG

}  // namespace

std::expected<ordered_json, std::string> dispatch(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                                  std::string_view command, const json& args) {
    const auto entry = std::find_if(command_table.begin(), command_table.end(),
                                    [&](const auto& e) { return e.first == command; });
    if (entry == command_table.end()) {
        // At this point the name is whatever the page sent, so it is cleaned to valid UTF-8;
        // further down it equals a table entry and is used as it is.
        return std::unexpected("Unknown command: " + sorvane_core::lossy_utf8(command));
    }
    // Null stands for a call without arguments. An array or a bare string is refused here, since
    // find() would otherwise make required keys look missing and optional ones look left out.
    if (!args.is_null() && !args.is_object()) {
        return std::unexpected("Invalid arguments for command \"" + std::string(command) + "\": expected an object, found " +
                               type_name(args) + ".");
    }
    const Arguments arguments(command, args);
    Answer result;
    try {
        result = entry->second(Call{app, runner, arguments});
    } catch (const std::exception& e) {
        // Nothing below is meant to throw; if something does (memory), the page still gets a
        // message and the window stays up.
        return std::unexpected("The command \"" + std::string(command) + "\" failed: " +
                               sorvane_core::lossy_utf8(e.what()));
    }
    // Messages may carry paths or tool output: the page receives valid UTF-8 only.
    if (!result) return std::unexpected(sorvane_core::lossy_utf8(result.error()));
    return result;
}

std::expected<ordered_json, std::string> dispatch(const AppHandle& app, std::string_view command, const json& args) {
    // The temporary runner lives until the full expression ends, so the reference handed on stays
    // valid for the entire call.
    return dispatch(app, sorvane_cups::SystemRunner{}, command, args);
}

}  // namespace sorvane_desk_lib
