// The subcommands and the server's routes as views of the one table of
// queries: every argument's range, default and words as the table has them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands.h"
#include "queries.h"
#include "serve/routes.h"
#include "telvar.h"

using namespace telvar_cli;

namespace {

// The subcommand that shows a query, where its name is not the query's.
std::string subcommand_of(const std::string& query_name) {
    // These three do not follow the general rule below: process_tree would otherwise be looked up
    // as process-tree.
    if (query_name == "process_tree") return "tree";
    if (query_name == "open_files") return "files";
    if (query_name == "cpu_core_history") return "history";
    std::string name = query_name;
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

// The pointer refers into what commands() returns, so it is valid only as long as that is. Null
// means no such command, and the caller asserts against it before reading a member.
const command* find_command(const std::string& name) {
    for (const command& c : commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Like find_command, but the result points into the given command's own options.
const option_def* find_option(const command& c, const std::string& name) {
    for (const option_def& o : c.options) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

// Gives the first word with this code, or null. Callers compare with EXPECT_STREQ, which accepts
// null, so a code without a word is reported as a mismatch instead of crashing.
const char* word_of(const argument& a, int64_t code) {
    for (const word& w : a.words) {
        if (w.code == code) return w.name;
    }
    return nullptr;
}

TEST(QueryTable, EveryNameAndRouteOnce) {
    std::set<std::string> names, routes;
    for (const query& q : queries()) {
        // insert() reports false in second when the value was already there, which is how a
        // repeated name or route shows.
        EXPECT_TRUE(names.insert(q.name).second) << q.name;
        EXPECT_TRUE(routes.insert(q.route).second) << q.route;
        // Both sides are made strings so that the characters are compared. A new query must keep
        // its function named telvar_ plus its own name.
        EXPECT_EQ(std::string(q.function), std::string("telvar_") + q.name);
        for (const argument& a : q.arguments) {
            // Only whole numbers carry ranges. For them the order must be min <= served_min <=
            // served_max <= max.
            if (a.kind != argument_kind::whole) continue;
            // Every door takes at least what a request may ask.
            EXPECT_LE(a.min, a.served_min) << q.name << " " << a.name;
            EXPECT_LE(a.served_max, a.max) << q.name << " " << a.name;
            EXPECT_LE(a.served_min, a.served_max) << q.name << " " << a.name;
        }
    }
    EXPECT_EQ(find_query("metrics")->route, "/metrics");
    EXPECT_EQ(find_query("process_tree")->route, "/api/process_tree");
}

// Compares in both directions: each query under /api/ must have a matching route, and the final
// count shows that no further routes exist.
TEST(QueryTable, TheRoutesAreItsServedView) {
    size_t served = 0;
    for (const query& q : queries()) {
        // rfind with position 0 can match only at the start, so this is a prefix test. It passes
        // over /metrics, whose route is built separately.
        if (q.route.rfind("/api/", 0) != 0) continue;
        ++served;
        const telvar_serve::route* r = telvar_serve::find_route(q.name);
        ASSERT_NE(r, nullptr) << q.name;
        EXPECT_EQ(r->empty_means_missing, q.empty == empty_answer::missing) << q.name;
        // Must hold before the loop, which indexes both lists with the same i. Position therefore
        // matters: parameter i has to be argument i.
        ASSERT_EQ(r->params.size(), q.arguments.size()) << q.name;
        for (size_t i = 0; i < q.arguments.size(); ++i) {
            const argument& a = q.arguments[i];
            const telvar_serve::param_spec& p = r->params[i];
            const std::string where = std::string(q.name) + " " + a.name;
            EXPECT_STREQ(p.name, a.name) << where;
            EXPECT_EQ(p.required, a.required) << where;
            switch (a.kind) {
                case argument_kind::whole:
                    EXPECT_EQ(p.kind, telvar_serve::param_spec::whole) << where;
                    // A route is held to the narrower served range, whereas the subcommand test
                    // below compares with min and max.
                    EXPECT_EQ(p.min, a.served_min) << where;
                    EXPECT_EQ(p.max, a.served_max) << where;
                    EXPECT_EQ(p.fallback, a.fallback) << where;
                    break;
                case argument_kind::choice:
                    EXPECT_EQ(p.kind, telvar_serve::param_spec::choice) << where;
                    ASSERT_EQ(p.words.size(), a.words.size()) << where;
                    // The first word of a choice is its default, so reordering the words changes
                    // what a request without the parameter gets.
                    EXPECT_EQ(p.words.front().second, a.fallback) << where;
                    for (const auto& [name, code] : p.words) {
                        // Looked up by code, so apart from the first word the order may differ
                        // from the table's.
                        EXPECT_STREQ(word_of(a, code), name) << where;
                    }
                    break;
                case argument_kind::text:
                    EXPECT_EQ(p.kind, telvar_serve::param_spec::text) << where;
                    EXPECT_EQ(p.max_length, a.max_length) << where;
                    break;
            }
        }
    }
    EXPECT_EQ(telvar_serve::routes().size(), served);
}

// Runs from the table to the commands only, so a command that belongs to no query is not an error
// here.
TEST(QueryTable, TheSubcommandsAreItsCommandView) {
    for (const query& q : queries()) {
        const command* c = find_command(subcommand_of(q.name));
        ASSERT_NE(c, nullptr) << q.name;
        // Checked only where the command has a query set.
        if (c->query) EXPECT_EQ(c->empty_fails, q.empty == empty_answer::missing) << q.name;
        for (const argument& a : q.arguments) {
            // Texts are the command's output options or the server's own.
            if (a.kind == argument_kind::text) continue;
            const std::string where = std::string(q.name) + " " + a.option;
            const option_def* o = find_option(*c, a.option);
            ASSERT_NE(o, nullptr) << where;
            EXPECT_EQ(o->required, a.required) << where;
            if (a.kind == argument_kind::whole) {
                EXPECT_EQ(o->kind, value_kind::whole) << where;
                EXPECT_EQ(o->min, a.min) << where;
                EXPECT_EQ(o->max, a.max) << where;
                // The option keeps its default as text while the table keeps a number, hence
                // to_string. A required argument has no default to compare.
                if (!a.required) EXPECT_EQ(std::string(o->fallback), std::to_string(a.fallback)) << where;
                continue;
            }
            EXPECT_EQ(o->kind, value_kind::choice) << where;
            // For a choice the option's default is the word itself, so the table's code is
            // translated first.
            if (!a.required) EXPECT_STREQ(o->fallback, word_of(a, a.fallback)) << where;
            // The command may add words of its own (history's "cores").
            for (const word& w : a.words) {
                bool found = false;
                // Name and code must agree in the same choice; a word listed under another code
                // does not count.
                for (const choice& ch : o->choices) found |= ch.code == w.code && w.name == std::string(ch.name);
                EXPECT_TRUE(found) << where << " " << w.name;
            }
        }
    }
}

// The server's setting is only a fallback. With node names as the default, a request for
// names=telvar still gets 0, and with 0 as the default names=node still switches them on.
TEST(QueryTable, MetricsTakeTheServersDefaultNamesUnlessAsked) {
    const struct {
        int32_t default_names;
        std::vector<std::pair<std::string, std::string>> query;
        int64_t names;
    } cases[] = {
        {0, {}, 0},
        {METRICS_NODE_NAMES, {}, METRICS_NODE_NAMES},
        {METRICS_NODE_NAMES, {{"names", "telvar"}}, 0},
        {0, {{"names", "node"}}, METRICS_NODE_NAMES},
    };
    for (const auto& c : cases) {
        // The default is built into the route, so parse_arguments fills it in when the query lacks
        // the parameter.
        const telvar_serve::route r = telvar_serve::metrics_route(c.default_names);
        telvar_serve::arguments args;
        std::string error;
        ASSERT_TRUE(telvar_serve::parse_arguments(r, c.query, args, error)) << error;
        EXPECT_EQ(args.numbers.at(0), c.names);
    }
    const telvar_serve::route r = telvar_serve::metrics_route(0);
    telvar_serve::arguments args;
    std::string error;
    // An unknown parameter is refused by name rather than ignored.
    EXPECT_FALSE(telvar_serve::parse_arguments(r, {{"format", "1"}}, args, error));
    EXPECT_EQ(error, "unknown parameter 'format'");
    // The key holds the argument after a newline, so different values give different keys.
    EXPECT_EQ(telvar_serve::metrics_arguments(3).key, "metrics\n3");
}

}  // namespace
