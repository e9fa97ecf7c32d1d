// The watched calls of a wiki's page views as the host passes them to the
// library, for the benchmarks of parameter tests: includes of the wiki's
// PHP files (one path of 55 to 85 bytes), preg_replace of the renderer
// (pattern, replacement and a line of a page: about 110 bytes together)
// and file_get_contents of its data files, in the shares a page view of
// the application benchmark (bench/php_app) makes them: 58 %, 39 %, 3 %.
#pragma once

#include <random>
#include <string>
#include <vector>

struct wiki_call {
    const char *func;
    char letter;  // its queue letter in the package's families
    std::vector<std::string> params;
};

namespace wiki_detail {

const char *const CODE_DIRS[] = {
    "/usr/share/dokuwiki/inc/",
    "/usr/share/dokuwiki/inc/parser/",
    "/usr/share/dokuwiki/inc/Action/",
    "/usr/share/dokuwiki/inc/Cache/",
    "/usr/share/dokuwiki/inc/Extension/",
    "/usr/share/dokuwiki/inc/Ui/",
    "/usr/share/dokuwiki/inc/Search/",
    "/usr/share/dokuwiki/inc/Menu/Item/",
    "/usr/share/dokuwiki/lib/tpl/dokuwiki/",
    "/usr/share/dokuwiki/lib/plugins/extension/helper/",
    "/usr/share/dokuwiki/lib/plugins/authplain/",
    "/usr/share/dokuwiki/lib/plugins/config/core/Setting/",
    "/usr/share/dokuwiki/vendor/splitbrain/php-archive/src/",
    "/usr/share/dokuwiki/vendor/composer/",
    "/usr/share/dokuwiki/inc/Remote/OpenApiDoc/",
};
const char *const CODE_FILES[] = {
    "ActionRouter.php", "PageOutlineAbstract.php", "xhtml.php", "handler.php", "CacheRenderer.php",
    "PluginController.php", "Indexer.php", "EventHandler.php", "main.php", "tpl_header.php",
    "repository.php", "auth.php", "SettingMultichoice.php", "FileInfo.php", "autoload_static.php",
    "SyntaxPlugin.php", "AbstractItem.php", "pageutils.php", "Subscribe.php", "lexer.php",
};
const char *const DATA_PATHS[] = {
    "/var/lib/dokuwiki/data/pages/notes/php_tuning.txt",
    "/var/lib/dokuwiki/data/pages/wiki/syntax.txt",
    "/var/lib/dokuwiki/data/meta/notes/deployment.meta",
    "/var/lib/dokuwiki/data/cache/8/8e1c4b3b1f0d5a6c7e9f0a1b2c3d4e5f.xhtml",
    "/var/lib/dokuwiki/data/index/page.idx",
    "/etc/dokuwiki/local.php",
};
// The renderer's patterns and their replacements, in pairs.
const char *const REPLACES[][2] = {
    {"/[\\x00-\\x1f]+/u", ""},
    {"/\\s+/", " "},
    {"#<(/?)(\\w+)[^>]*>#i", "<$1$2>"},
    {"/(?<=\\w)'(?=\\w)/", "&#8217;"},
    {"/&(?!#?[a-zA-Z0-9]+;)/", "&amp;"},
    {"/^\\s*\\|(.*)\\|\\s*$/m", "$1"},
    {"/\\[\\[([^\\]|]+)\\|?([^\\]]*)\\]\\]/", "$2"},
    {"/(\\*\\*|\\/\\/)/", ""},
};
// Lines of the benchmark's own wiki pages.
const char *const PAGE_LINES[] = {
    "Welcome to the team's field notes: what we run, how we run it, and what",
    "learned when it broke. Start with the [[notes:overview|overview]] or pick a",
    "  * [[notes:deployment|Deploying a release]]: the checklist, the rollback",
    "  * [[notes:php_tuning|PHP and php-fpm tuning]]: pools, workers, the code cache",
    "| Wednesday | Chidi  | php-fpm pool sizes after the traffic change |",
    "> Write down what you did while you still remember why you did it.",
    "Last reviewed by the operations team. Questions go to the //ops// channel.",
    "The **nightly** backup keeps seven days; a restore drill runs every month.",
    "^ Day       ^ Who    ^ What                                   ^",
    "Set pm.max_children from the memory a worker takes under load, not from a guess.",
};

template <class T, size_t N>
const T &pick(const T (&a)[N], std::mt19937 &rng) {
    return a[rng() % N];
}

// A path of 55 to 85 bytes to one of the wiki's PHP files.
inline std::string code_path(std::mt19937 &rng) {
    for (;;) {
        std::string p = std::string(pick(CODE_DIRS, rng)) + pick(CODE_FILES, rng);
        if (p.size() >= 55 && p.size() <= 85) return p;
    }
}

}  // namespace wiki_detail

// `n` calls of page views, reproducible from `seed`.
inline std::vector<wiki_call> wiki_calls(int n, unsigned seed) {
    using namespace wiki_detail;
    std::mt19937 rng(seed);
    static const char *const INCLUDES[] = {"require", "require_once", "include", "include_once"};
    std::vector<wiki_call> out;
    for (int i = 0; i < n; ++i) {
        const unsigned r = rng() % 100;
        if (r < 58) {
            out.push_back({pick(INCLUDES, rng), 'i', {code_path(rng)}});
        } else if (r < 97) {
            const auto &rep = pick(REPLACES, rng);
            out.push_back({"preg_replace", 'v', {rep[0], rep[1], pick(PAGE_LINES, rng)}});
        } else {
            out.push_back({"file_get_contents", 'f', {pick(DATA_PATHS, rng)}});
        }
    }
    return out;
}
