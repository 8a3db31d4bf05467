// The URL parser against the WHATWG URL Standard as Node implements it. The expected values were
// produced once by Node's `URL` (`new URL(input).href`, nullptr where it throws) and are kept here
// as constants; when node is installed, a second test re-checks the constants against it.
#include "velmor/core/net/whatwg_url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor {
namespace {

using namespace std::string_view_literals;

struct UrlCase {
  // A view with an explicit length, made by the sv suffix, because some inputs hold a NUL: as a C
  // string, the input that begins with \000 would be empty. The first table writes control
  // characters as three-digit octal escapes, which end by themselves. In "a\177b" a hexadecimal
  // escape would also swallow the b, since b is a hex digit.
  std::string_view input;
  const char* href;  // nullptr: the input does not parse
};

// Scheme and host case, default ports, IPv4 number forms, IPv6 compression, dot segments (also
// percent-encoded), percent-encode sets, backslashes, tab/newline removal and C0/space trimming,
// credentials, opaque paths, file URLs and failures.
const UrlCase kNodeCases[] = {
    {"https://apigateway.velmor.invalid"sv, "https://apigateway.velmor.invalid/"},
    {"HTTPS://ApiGateway.Velmor.INVALID/"sv, "https://apigateway.velmor.invalid/"},
    {"https://apigateway.velmor.invalid:443/"sv, "https://apigateway.velmor.invalid/"},
    {"http://localhost:3000"sv, "http://localhost:3000/"},
    {"http://localhost:80/"sv, "http://localhost/"},
    {"http://127.0.0.1:3000/"sv, "http://127.0.0.1:3000/"},
    {"https://h:8443/a/b/"sv, "https://h:8443/a/b/"},
    {"https://h/api?x=1#frag"sv, "https://h/api?x=1#frag"},
    {"http://0x7f.1/"sv, "http://127.0.0.1/"},
    {"http://127.1/"sv, "http://127.0.0.1/"},
    {"http://0177.0.0.1/"sv, "http://127.0.0.1/"},
    {"http://2130706433/"sv, "http://127.0.0.1/"},
    {"http://0x7f000001/"sv, "http://127.0.0.1/"},
    {"http://017700000001/"sv, "http://127.0.0.1/"},
    {"http://127.0.0.1./"sv, "http://127.0.0.1/"},
    {"http://1.2.3.4.5/"sv, nullptr},
    {"http://256.0.0.1/"sv, nullptr},
    {"http://1.2.3.256/"sv, nullptr},
    {"http://1.2.65536/"sv, nullptr},
    {"http://1.16777216/"sv, nullptr},
    {"http://4294967295/"sv, "http://255.255.255.255/"},
    {"http://4294967296/"sv, nullptr},
    {"http://0x/"sv, "http://0.0.0.0/"},
    {"http://0x.0x.0/"sv, "http://0.0.0.0/"},
    {"http://1..2/"sv, nullptr},
    {"http://09/"sv, nullptr},
    {"http://08.1/"sv, nullptr},
    {"http://1.2.3.08/"sv, nullptr},
    {"http://foo.09/"sv, nullptr},
    {"http://foo.0x/"sv, nullptr},
    {"http://foo.1a/"sv, "http://foo.1a/"},
    {"http://1.2.3.4.x/"sv, "http://1.2.3.4.x/"},
    {"http://x.1.2.3/"sv, nullptr},
    {"http://[::1]/"sv, "http://[::1]/"},
    {"http://[::1]:8080/"sv, "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/"sv, "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/"sv, "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:0:2:0:0:3]/"sv, "http://[1::2:0:0:3]/"},
    {"http://[::ffff:192.168.0.1]/"sv, "http://[::ffff:c0a8:1]/"},
    {"http://[1::]/"sv, "http://[1::]/"},
    {"http://[1:2:3:4:5:6:7:8]/"sv, "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/"sv, nullptr},
    {"http://[::1.2.3.4]/"sv, "http://[::102:304]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]/"sv, "http://[1:2:3:4:5:6:102:304]/"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/"sv, nullptr},
    {"http://[:1]/"sv, nullptr},
    {"http://[1:::2]/"sv, nullptr},
    {"http://[1::2::3]/"sv, nullptr},
    {"http://[::1.2.3]/"sv, nullptr},
    {"http://[::1.2.3.04]/"sv, nullptr},
    {"http://[ABCD::EF]/"sv, "http://[abcd::ef]/"},
    {"http://[0::0:0]/"sv, "http://[::]/"},
    {"http://[::1/"sv, nullptr},
    {"http://[g::1]/"sv, nullptr},
    {"http://[::1]x/"sv, nullptr},
    {"http://[12345::]/"sv, nullptr},
    {"http://h:65535/"sv, "http://h:65535/"},
    {"http://h:65536/"sv, nullptr},
    {"http://h:0080/"sv, "http://h/"},
    {"http://h:/"sv, "http://h/"},
    {"http://h:8a/"sv, nullptr},
    {"http://h:-1/"sv, nullptr},
    {"https://h:80/"sv, "https://h:80/"},
    {"ws://h:80/"sv, "ws://h/"},
    {"wss://h:443/"sv, "wss://h/"},
    {"ftp://h:21/"sv, "ftp://h/"},
    {"http://h/a/./b/../c"sv, "http://h/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c"sv, "http://h/a/c"},
    {"http://h/a/.."sv, "http://h/"},
    {"http://h/a/../"sv, "http://h/"},
    {"http://h/.."sv, "http://h/"},
    {"http://h/a/b/../../.."sv, "http://h/"},
    {"http://h/./"sv, "http://h/"},
    {"http://h/.%2e/"sv, "http://h/"},
    {"http://h/a/.../b"sv, "http://h/a/.../b"},
    {"http://h/a/%2e%2e%2f/b"sv, "http://h/a/%2e%2e%2f/b"},
    {"http://h/%2e"sv, "http://h/"},
    {"http://h/a/."sv, "http://h/a/"},
    {"http:\\\\h\\a\\b"sv, "http://h/a/b"},
    {"http:/h/a"sv, "http://h/a"},
    {"http:h/a"sv, "http://h/a"},
    {"http:///h/a"sv, "http://h/a"},
    {"https:\\/\\/h/x"sv, "https://h/x"},
    {"foo:\\\\h\\a"sv, "foo:\\\\h\\a"},
    {"  http://h/  "sv, "http://h/"},
    {"\011\012http://h/\012"sv, "http://h/"},
    {"ht\011tp://h/"sv, "http://h/"},
    {"http://h\012/a"sv, "http://h/a"},
    {"\000http://h/\037"sv, "http://h/"},
    {"http://h/a\011b"sv, "http://h/ab"},
    {"http://h/a b"sv, "http://h/a%20b"},
    {"http://h/?a b\"c#d"sv, "http://h/?a%20b%22c#d"},
    {"http://h/?^#^"sv, "http://h/?^#^"},
    {"http://u^:p^@h/"sv, "http://u%5E:p%5E@h/"},
    {"http://h/?'"sv, "http://h/?%27"},
    {"foo://h/?'"sv, "foo://h/?'"},
    {"http://h/#a b`c\""sv, "http://h/#a%20b%60c%22"},
    {"http://h/é"sv, "http://h/%C3%A9"},
    {"http://h/?é#é"sv, "http://h/?%C3%A9#%C3%A9"},
    {"http://h/%zz"sv, "http://h/%zz"},
    {"http://h/%41"sv, "http://h/%41"},
    {"http://user:pass@h/"sv, "http://user:pass@h/"},
    {"http://user@h/"sv, "http://user@h/"},
    {"http://:pass@h/"sv, "http://:pass@h/"},
    {"http://@h/"sv, "http://h/"},
    {"http://a@b@h/"sv, "http://a%40b@h/"},
    {"http://a:b:c@h/"sv, "http://a:b%3Ac@h/"},
    {"http://u s:p@h/"sv, "http://u%20s:p@h/"},
    {"http://us%40er@h/"sv, "http://us%40er@h/"},
    {"http://@/"sv, nullptr},
    {"http://user@/"sv, nullptr},
    {"http://h@:80/"sv, nullptr},
    {"http://EXAMPLE.com/"sv, "http://example.com/"},
    {"http://ex%41mple.com/"sv, "http://example.com/"},
    {"http://ex%2541mple.com/"sv, nullptr},
    {"http://ex%zzample.com/"sv, nullptr},
    {"http://a%00b/"sv, nullptr},
    {"http://a%2fb/"sv, nullptr},
    {"http://a b/"sv, nullptr},
    {"http://a<b/"sv, nullptr},
    {"http://a^b/"sv, nullptr},
    {"http://a|b/"sv, nullptr},
    {"http://a%7fb/"sv, nullptr},
    {"http://a\177b/"sv, nullptr},
    {"http://./"sv, "http://./"},
    {"http://../"sv, "http://../"},
    {"http://a..b/"sv, "http://a..b/"},
    {"http://%2e/"sv, "http://./"},
    {"http://"sv, nullptr},
    {"http:"sv, nullptr},
    {"http:/"sv, nullptr},
    {"https://"sv, nullptr},
    {"http://:80/"sv, nullptr},
    {"http:// /"sv, nullptr},
    {"example.com"sv, nullptr},
    {"apigateway.velmor.invalid/path"sv, nullptr},
    {"/just/a/path"sv, nullptr},
    {""sv, nullptr},
    {"   "sv, nullptr},
    {"1http://h/"sv, nullptr},
    {"+a://h/"sv, nullptr},
    {"a+b-c.d://h/"sv, "a+b-c.d://h/"},
    {"HtTp://h/"sv, "http://h/"},
    {"mailto:user@example.com"sv, "mailto:user@example.com"},
    {"data:text/plain,hi"sv, "data:text/plain,hi"},
    {"javascript:alert(1)"sv, "javascript:alert(1)"},
    {"urn:isbn:123"sv, "urn:isbn:123"},
    {"foo:a b"sv, "foo:a b"},
    {"foo:aé"sv, "foo:a%C3%A9"},
    {"foo://h/a b"sv, "foo://h/a%20b"},
    {"foo://H/x"sv, "foo://H/x"},
    {"foo://[::1]/x"sv, "foo://[::1]/x"},
    {"foo://a%20b/"sv, "foo://a%20b/"},
    {"foo://a b/"sv, nullptr},
    {"foo:///x"sv, "foo:///x"},
    {"foo://"sv, "foo://"},
    {"foo:/a/../b"sv, "foo:/b"},
    {"foo:/.//p"sv, "foo:/.//p"},
    {"foo://h:99999/"sv, nullptr},
    {"foo://h:80/"sv, "foo://h:80/"},
    {"foo://u:p@h:1/p?q#f"sv, "foo://u:p@h:1/p?q#f"},
    {"foo:/a/%2e%2e/b"sv, "foo:/b"},
    {"sc://ñ/"sv, "sc://%C3%B1/"},
    {"sc://%/"sv, "sc://%/"},
    {"file:///etc/passwd"sv, "file:///etc/passwd"},
    {"file://server/share/x"sv, "file://server/share/x"},
    {"file://localhost/x"sv, "file:///x"},
    {"file://LOCALHOST/x"sv, "file:///x"},
    {"file:c:/x"sv, "file:///c:/x"},
    {"file:///c:/../x"sv, "file:///c:/x"},
    {"file:///C|/a"sv, "file:///C:/a"},
    {"file://c:/x"sv, "file:///c:/x"},
    {"file:/x"sv, "file:///x"},
    {"file:x"sv, "file:///x"},
    {"file://h:80/x"sv, nullptr},
    {"file://[::1]/x"sv, "file://[::1]/x"},
    {"http://h/a?b?c#d#e"sv, "http://h/a?b?c#d#e"},
    {"http://h?q"sv, "http://h/?q"},
    {"http://h#f"sv, "http://h/#f"},
    {"http://h/?"sv, "http://h/?"},
    {"http://h/#"sv, "http://h/#"},
    {"http://h/a/%2E%2E"sv, "http://h/"},
    {"https://h/api/v1/"sv, "https://h/api/v1/"},
    {"https://h/api/v1///"sv, "https://h/api/v1///"},
    {"http://0.0.0.0/"sv, "http://0.0.0.0/"},
    {"http://0/"sv, "http://0.0.0.0/"},
    {"http://00/"sv, "http://0.0.0.0/"},
    {"http://0x00000000000000000001/"sv, "http://0.0.0.1/"},
    {"http://00000000000000000001/"sv, "http://0.0.0.1/"},
    {"http://999999999999999999999/"sv, nullptr},
    {"http://1.2.3.4/"sv, "http://1.2.3.4/"},
    {"http://[::]/"sv, "http://[::]/"},
    {"http://[0:0::0:0:0:1]/"sv, "http://[::1]/"},
    {"http://[1:0::0:1]/"sv, "http://[1::1]/"},
    {"http://[2001:db8:0:0:1:0:0:1]/"sv, "http://[2001:db8::1:0:0:1]/"},
    {"http://[2001:DB8::1]:443/"sv, "http://[2001:db8::1]:443/"},
    {"file://host/c:/x"sv, "file://host/c:/x"},
    {"file:///c:/a/../../b"sv, "file:///c:/b"},
    {"file:c|/x"sv, "file:///c:/x"},
    {"file:/C:/x"sv, "file:///C:/x"},
    {"file:///./c:/x"sv, "file:///c:/x"},
    {"file://h/%2e%2e/x"sv, "file://h/x"},
    {"http://h/a/b/%2e./c"sv, "http://h/a/c"},
    {"http://h/a/b/.%2E/c"sv, "http://h/a/c"},
    {"http://%30/"sv, "http://0.0.0.0/"},
    {"http://0%2e1/"sv, "http://0.0.0.1/"},
    {"http://1%2E2/"sv, "http://1.0.0.2/"},
    {"http://h%3A80/"sv, nullptr},
    {"http://h%2F/"sv, nullptr},
    {"http://h%5Bx/"sv, nullptr},
    {"http://[::1]%20/"sv, nullptr},
    {"http://[::1]:/"sv, "http://[::1]/"},
    {"http://h:00000000000080/"sv, "http://h/"},
    {"http://%ff/"sv, nullptr},
    {"http://h/😀"sv, "http://h/%F0%9F%98%80"},
    {"http://h/?\000"sv, "http://h/?"},
    {"http://h/#\001"sv, "http://h/#"},
    {"http:@h/"sv, "http://h/"},
    {"http://a@b/c@d"sv, "http://a@b/c@d"},
    {"https://user:pa:ss@h/"sv, "https://user:pa%3Ass@h/"},
    {"http://[::127.0.0.1]/"sv, "http://[::7f00:1]/"},
    {"http://[0:0:0:0:0:ffff:7f00:1]/"sv, "http://[::ffff:7f00:1]/"},
    {"http://[1:0:0:0:0:0:0:0]/"sv, "http://[1::]/"},
    {"http://[0:0:0:0:0:0:0:0]/"sv, "http://[::]/"},
    {"http://[1:2::]/"sv, "http://[1:2::]/"},
    {"http://[1:0:0:2::3:0]/"sv, "http://[1::2:0:0:3:0]/"},
    {"http://[::0:0:1]/"sv, "http://[::1]/"},
    {"http://[1:2:3:4:5:6::8]/"sv, "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[1:2:3:4:5:6:7::]/"sv, "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[1:2:3:4:5:6:7:8::]/"sv, nullptr},
    {"http://[::1.2.3.4.5]/"sv, nullptr},
    {"http://[::1.2.3.256]/"sv, nullptr},
    {"http://[::01.2.3.4]/"sv, nullptr},
    {"http://[::1.2.3.]/"sv, nullptr},
    {"http://[::.1.2.3]/"sv, nullptr},
    {"http://[a:b]/"sv, nullptr},
    {"http://[::1%]/"sv, nullptr},
    {"foo://[::1]:x/"sv, nullptr},
    {"http://0xffffffff/"sv, "http://255.255.255.255/"},
    {"http://0x100000000/"sv, nullptr},
    {"http://0xff.0xffffff/"sv, "http://255.255.255.255/"},
    {"http://0xff.0x1000000/"sv, nullptr},
    {"http://1.0xffff/"sv, "http://1.0.255.255/"},
    {"http://1.1.0xffff/"sv, "http://1.1.255.255/"},
    {"http://0x7F.1/"sv, "http://127.0.0.1/"},
    {"http://0X7f.1/"sv, "http://127.0.0.1/"},
    {"http://0x7g.1/"sv, nullptr},
    {"http://a.b.c.1./"sv, nullptr},
    {"http://1.2.3.4../"sv, "http://1.2.3.4../"},
    {"http://.1/"sv, nullptr},
    {"http://1./"sv, "http://0.0.0.1/"},
    {"http://./1"sv, "http://./1"},
    {"http://h/a%"sv, "http://h/a%"},
    {"http://h/a%2"sv, "http://h/a%2"},
    {"http://h/?%"sv, "http://h/?%"},
    {"sc:\\a"sv, "sc:\\a"},
    {"sc:/\\a"sv, "sc:/\\a"},
    {"sc://\\a"sv, nullptr},
    {"sc://h\\a/b"sv, nullptr},
};

// International host names, mapped by UTS #46 as the URL Standard asks: Unicode and upper case,
// full-width and ideographic dots, deviation characters kept (nontransitional), joiners and bidi
// rules checked, hyphens and STD3 rules not, valid `xn--` labels, code points that map to nothing,
// and a mapping that brings in a forbidden code point.
const UrlCase kInternationalCases[] = {
    {"http://über.de/"sv, "http://xn--ber-goa.de/"},
    {"http://xn--ber-goa.de/"sv, "http://xn--ber-goa.de/"},
    {"http://XN--ber-goa.de/"sv, "http://xn--ber-goa.de/"},
    {"http://%C3%BC/"sv, "http://xn--tda/"},
    {"http://。/"sv, "http://./"},
    {"http://exａmple.com/"sv, "http://example.com/"},
    {"https://ÜBER.de/"sv, "https://xn--ber-goa.de/"},
    {"https://Bücher.EXAMPLE/"sv, "https://xn--bcher-kva.example/"},
    {"https://例え.テスト/"sv, "https://xn--r8jz45g.xn--zckzah/"},
    {"https://münchen．de/"sv, "https://xn--mnchen-3ya.de/"},
    {"https://a｡b｡c/"sv, "https://a.b.c/"},
    {"https://a\u3002b/"sv, "https://a.b/"},
    {"https://%E3%80%82/"sv, "https://./"},
    {"https://１２７．０．０．１/"sv, "https://127.0.0.1/"},
    {"https://ｘn--ber-goa.de/"sv, "https://xn--ber-goa.de/"},
    {"https://%ef%bc%a1.com/"sv, "https://a.com/"},
    {"https://ⓐ.com/"sv, "https://a.com/"},
    {"http://Ⅷ.com/"sv, "http://viii.com/"},
    {"https://faß.de/"sv, "https://xn--fa-hia.de/"},
    {"https://σ.com/"sv, "https://xn--4xa.com/"},
    {"https://ς.com/"sv, "https://xn--3xa.com/"},
    {"https://x\u0301.com/"sv, "https://xn--x-xbb.com/"},
    {"https://\u0301x.com/"sv, nullptr},
    {"https://💩.la/"sv, "https://xn--ls8h.la/"},
    {"https://\u0627\u0031.com/"sv, "https://xn--1-ymc.com/"},
    {"https://xn--mnchen-3ya.de/"sv, "https://xn--mnchen-3ya.de/"},
    {"https://xn--55qx5d.cn/"sv, "https://xn--55qx5d.cn/"},
    {"https://xn--zz-zzz.com/"sv, "https://xn--zz-zzz.com/"},
    {"https://a\u00ADb.com/"sv, "https://ab.com/"},
    {"https://a.\u00AD.b/"sv, "https://a..b/"},
    {"https://\u00AD/"sv, nullptr},
    {"https://a\u200Db.com/"sv, nullptr},
    {"https://%E2%80%8D/"sv, nullptr},
    {"https://-abc-.com/"sv, "https://-abc-.com/"},
    {"https://ab--cd.com/"sv, "https://ab--cd.com/"},
    {"https://a_b.com/"sv, "https://a_b.com/"},
    {"https://\uFFFD.com/"sv, nullptr},
    {"https://%FF.com/"sv, nullptr},
    {"https://a\u2488b/"sv, nullptr},
    {"https://\u2100/"sv, nullptr},
};

struct RelativeCase {
  std::string_view input;
  std::string_view base;
  const char* href;  // nullptr: the input does not parse against the base
};

// References against a base, as a redirect's Location is read: paths, dot segments, query and
// fragment alone, scheme-relative and backslash forms, a scheme equal to the base's with no
// slashes, credentials and ports taken from the base or replaced, opaque and file bases.
const RelativeCase kRelativeCases[] = {
    {"c"sv, "http://h/a/b?q#f"sv, "http://h/a/c"},
    {"../c"sv, "http://h/a/b?q#f"sv, "http://h/c"},
    {"/c"sv, "http://h/a/b?q#f"sv, "http://h/c"},
    {"//o/c"sv, "http://h/a/b?q#f"sv, "http://o/c"},
    {"\\\\o\\c"sv, "http://h/a/b?q#f"sv, "http://o/c"},
    {"?x"sv, "http://h/a/b?q#f"sv, "http://h/a/b?x"},
    {"#g"sv, "http://h/a/b?q#f"sv, "http://h/a/b?q#g"},
    {""sv, "http://h/a/b?q#f"sv, "http://h/a/b?q"},
    {"http:c"sv, "http://h/a/b?q#f"sv, "http://h/a/c"},
    {"http:/c"sv, "http://h/a/b?q#f"sv, "http://h/c"},
    {"http://o"sv, "http://h/a/b?q#f"sv, "http://o/"},
    {"https:c"sv, "http://h/a/b?q#f"sv, "https://c/"},
    {"  /c\t "sv, "http://h/a/b?q#f"sv, "http://h/c"},
    {"/\\o/x"sv, "http://h/a/b?q#f"sv, "http://o/x"},
    {"..\\..\\x"sv, "http://h/a/b?q#f"sv, "http://h/x"},
    {"./"sv, "http://h/a/b?q#f"sv, "http://h/a/"},
    {"%2e%2e/x"sv, "http://h/a/b?q#f"sv, "http://h/x"},
    {"//[::1]:8/x"sv, "http://h:9/a"sv, "http://[::1]:8/x"},
    {"c"sv, "http://u:p@h:9/a/b"sv, "http://u:p@h:9/a/c"},
    {"//o:8"sv, "http://u:p@h:9/a"sv, "http://o:8/"},
    {"\\\\127.0.0.2:99\\evil"sv, "https://h/"sv, "https://127.0.0.2:99/evil"},
    {"//h\\@o/x"sv, "https://h/"sv, "https://h/@o/x"},
    {"/x@o/y"sv, "https://h/"sv, "https://h/x@o/y"},
    {"?x@o"sv, "https://h/"sv, "https://h/?x@o"},
    {"mailto:x"sv, "http://h/"sv, "mailto:x"},
    {"#f"sv, "mailto:a@b"sv, "mailto:a@b#f"},
    {"x"sv, "mailto:a@b"sv, nullptr},
    {"/x"sv, "file:///c:/a/b"sv, "file:///c:/x"},
    {"d:/y"sv, "file:///c:/a/b"sv, "d:/y"},
    {"y"sv, "file:///c:/a/b"sv, "file:///c:/a/y"},
    {"//h/x"sv, "file:///c:/a/b"sv, "file://h/x"},
    {"?q"sv, "file:///c:/a/b"sv, "file:///c:/a/b?q"},
    {".."sv, "file:///c:/"sv, "file:///c:/"},
    {"b"sv, "sc://h/a"sv, "sc://h/b"},
    {"//o"sv, "sc://h/a"sv, "sc://o"},
    {"?z"sv, "sc://h/a?y"sv, "sc://h/a?z"},
    {"http://[::1]:80/"sv, "sc://h/a"sv, "http://[::1]/"},
    {"//"sv, "http://h/"sv, nullptr},
    {"///o/x"sv, "http://h/"sv, "http://o/x"},
};

// Makes an input fit for a failure message: control characters and DEL become visible escapes, so
// a NUL, tab or line break in a test input can be seen in the log. Everything else, multi-byte
// UTF-8 included, passes through.
std::string printable(std::string_view s) {
  std::string out;
  // The loop variable has to be unsigned. Where char is signed, a byte such as 0xC3 would be
  // negative, fall below 0x20 and be escaped as a control character.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Joins the two tables in a fixed order. ConstantsStillMatchNode counts on it: answers with an
// index below the size of this list belong here, and the later ones to kRelativeCases. The copied
// entries still point into string literals, so they stay valid after the vector is gone.
std::vector<UrlCase> all_cases() {
  std::vector<UrlCase> all(std::begin(kNodeCases), std::end(kNodeCases));
  all.insert(all.end(), std::begin(kInternationalCases), std::end(kInternationalCases));
  return all;
}

TEST(WhatwgUrl, SerialisesLikeNode) {
  for (const auto& c : all_cases()) {
    auto parsed = parse_whatwg_url(c.input);
    if (c.href == nullptr) {
      // The message is built only if the expectation fails, that is, when the input did parse, so
      // parsed holds a URL whenever serialize() is called on it.
      EXPECT_FALSE(parsed.ok()) << printable(c.input) << " parsed as " << parsed->serialize();
    } else if (!parsed.ok()) {
      // The result must not be read before ok() is known. ADD_FAILURE() records the case and lets
      // the loop go on, so one run names each row that broke.
      ADD_FAILURE() << printable(c.input) << ": " << parsed.error().message();
    } else {
      // In IPv6 hosts the longest run of zero groups becomes the double colon, and the first one
      // if two are equally long: "1:0:0:2:0:0:0:3" gives "1:0:0:2::3", while
      // "2001:db8:0:0:1:0:0:1" gives "2001:db8::1:0:0:1". A single zero group is written out, as
      // in "1:2:3:4:5:6:0:8".
      EXPECT_EQ(parsed->serialize(), c.href) << printable(c.input);
    }
  }
}

TEST(WhatwgUrl, ResolvesAgainstABaseLikeNode) {
  for (const auto& c : kRelativeCases) {
    auto base = parse_whatwg_url(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto parsed = parse_whatwg_url(c.input, *base);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed.ok()) << printable(c.input) << " parsed as " << parsed->serialize();
    } else if (!parsed.ok()) {
      ADD_FAILURE() << printable(c.input) << " against " << c.base << ": "
                    << parsed.error().message();
    } else {
      EXPECT_EQ(parsed->serialize(), c.href) << printable(c.input) << " against " << c.base;
      // The result reads back as itself: what a client sends is what was judged.
      auto again = parse_whatwg_url(parsed->serialize());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->serialize(), c.href);
    }
  }
}

TEST(WhatwgUrl, OriginText) {
  const struct {
    std::string_view url;
    std::string_view origin;
  } cases[] = {
      {"HTTPS://Updates.Example.COM:443/a?b#c", "https://updates.example.com"},
      {"https://u:p@example.com:8443/", "https://example.com:8443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"wss://127.1:9000", "wss://127.0.0.1:9000"},
      {"file:///etc/passwd", "null"},
      {"mailto:someone@example.com", "null"},
      {"blob:https://example.com/id", "https://example.com"},
      {"blob:http://example.com:81/id", "http://example.com:81"},
      {"blob:ftp://example.com/id", "null"},
      {"blob:blob:https://example.com/id", "null"},
      {"blob:file:///id", "null"},
      {"blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "null"},
  };
  // A blob URL takes the origin of the URL in its path, but only if that is an http or https one.
  // An ftp, file or nested blob URL inside gives null, and so does a path that is no URL at all,
  // such as a bare identifier.
  for (const auto& c : cases) {
    auto url = parse_whatwg_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
  }
}

// The members of a browser's `URL` object, in its order: href, origin, protocol, username,
// password, host, hostname, port, pathname, search, hash.
using Members = std::array<std::string_view, 11>;

// Fills keep with the eleven texts and returns views of them. The views are valid only while keep
// lives and is not filled again, so a caller needs one array for each result it still uses. The
// order is that of the list in the node script of MembersMatchNodeOverGeneratedInputs; the two
// must change together, since members are compared there by position.
Members members_of(const WhatwgUrl& url, std::array<std::string, 11>& keep) {
  keep = {url.serialize(), url.origin(),        url.protocol(), url.username,
          url.password,    url.host_and_port(), url.hostname(), url.port_text(),
          url.pathname(),  url.search(),        url.hash()};
  Members out;
  for (std::size_t i = 0; i < keep.size(); ++i) out[i] = keep[i];
  return out;
}

TEST(WhatwgUrl, MembersAsABrowserGivesThem) {
  const struct {
    std::string_view input;
    Members members;
  } cases[] = {
      {"HTTPS://u:p@H.example:8443/a/b?q=1#f",
       {"https://u:p@h.example:8443/a/b?q=1#f", "https://h.example:8443", "https:", "u", "p",
        "h.example:8443", "h.example", "8443", "/a/b", "?q=1", "#f"}},
      {"http://h:80?#", {"http://h/?#", "http://h", "http:", "", "", "h", "h", "", "/", "", ""}},
      {"http://[0:0::1]:81/",
       {"http://[::1]:81/", "http://[::1]:81", "http:", "", "", "[::1]:81", "[::1]", "81", "/", "",
        ""}},
      {"file:///c|/x?y",
       {"file:///c:/x?y", "null", "file:", "", "", "", "", "", "/c:/x", "?y", ""}},
      {"mailto:a@b?c#d",
       {"mailto:a@b?c#d", "null", "mailto:", "", "", "", "", "", "a@b", "?c", "#d"}},
      {"blob:https://h/id",
       {"blob:https://h/id", "https://h", "blob:", "", "", "", "", "", "https://h/id", "", ""}},
      {"sc:/..", {"sc:/", "null", "sc:", "", "", "", "", "", "/", "", ""}},
  };
  for (const auto& c : cases) {
    auto url = parse_whatwg_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    std::array<std::string, 11> keep;
    EXPECT_EQ(members_of(*url, keep), c.members) << c.input;
  }
}

// Where Node 20's `URL` is not the standard: it skips UTS #46's CheckBidi (a label that begins
// with a digit in a domain with a right-to-left label is refused by the standard and by
// Chromium), it drops the empty segment that ".." leaves at the end of a non-special path, and it
// predates three later changes: `^` is in the path set (not in the opaque path's, the query's or
// the fragment's), an opaque path's space just before the query or fragment is encoded so that it
// survives a second reading, and an ASCII domain is only lower-cased whatever its `xn--` labels
// hold, while a domain with other code points still goes through UTS #46 whole.
TEST(WhatwgUrl, FollowsTheStandardWhereNodeDoesNot) {
  // These rows are kept out of all_cases(), which is compared with node. The spaces of an opaque
  // path show the order of the steps. In "opaque \t\t  #hi" the tabs are taken out first, which
  // leaves three spaces; only the last, next to the fragment, becomes %20, so two spaces and %20
  // remain. Without a query or fragment the spaces stand at the end of the whole input and are
  // trimmed, so nothing is left to encode.
  const UrlCase cases[] = {
      {"http://١.com/"sv, nullptr},
      {"https://1.ال/"sv, nullptr},
      {"sc:/.."sv, "sc:/"},
      {"sc://h/.."sv, "sc://h/"},
      {"http://h/^"sv, "http://h/%5E"},
      {"http://h/a\"b<c>d`e{f}g|h^i"sv, "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg|h%5Ei"},
      {"ws://h/a^b"sv, "ws://h/a%5Eb"},
      {"file:///a^b"sv, "file:///a%5Eb"},
      {"sc://h/a^b"sv, "sc://h/a%5Eb"},
      {"sc:/a^b"sv, "sc:/a%5Eb"},
      {"sc:a^b"sv, "sc:a^b"},
      {"non-special:opaque  ?hi"sv, "non-special:opaque %20?hi"},
      {"non-special:opaque  #hi"sv, "non-special:opaque %20#hi"},
      {"non-special:opaque  x?hi"sv, "non-special:opaque  x?hi"},
      {"non-special:opaque \t\t  #hi"sv, "non-special:opaque  %20#hi"},
      {"non-special:opaque  "sv, "non-special:opaque"},
      {"sc:a ?q"sv, "sc:a%20?q"},
      {"sc:a  ?q#f"sv, "sc:a %20?q#f"},
      {"sc:a b?q"sv, "sc:a b?q"},
      {"sc:a ?q ?r# #"sv, "sc:a%20?q%20?r#%20#"},
      {"https://xn--/"sv, "https://xn--/"},
      {"http://a.b.c.xn--pokxncvks"sv, "http://a.b.c.xn--pokxncvks/"},
      {"http://10.0.0.XN--pokxncvks"sv, "http://10.0.0.xn--pokxncvks/"},
      {"file://xn--/p"sv, "file://xn--/p"},
      {"http://a.xn--/"sv, "http://a.xn--/"},
      {"https://xn--a.com/"sv, "https://xn--a.com/"},
      {"https://XN--A-ECP.ru/"sv, "https://xn--a-ecp.ru/"},
      {"https://xn--ber-goa.xn--/"sv, "https://xn--ber-goa.xn--/"},
      {"https://xn--1ug.com/"sv, "https://xn--1ug.com/"},
      {"https://xn--8i7caa/"sv, "https://xn--8i7caa/"},
      {"https://xn--a.\u00df/"sv, nullptr},
      {"https://xn--/\u00e9"sv, "https://xn--/%C3%A9"},
      {"https://xn--%5E/"sv, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_whatwg_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed.ok()) << printable(c.input) << " parsed as " << parsed->serialize();
    } else if (!parsed.ok()) {
      ADD_FAILURE() << printable(c.input) << ": " << parsed.error().message();
    } else {
      EXPECT_EQ(parsed->serialize(), c.href) << printable(c.input);
    }
  }
}

// The inputs carry texts such as hunter2 and secret-path in places where a user could have put
// something private. Comparing the whole message with a fixed text shows that no part of the input
// was copied into it.
TEST(WhatwgUrl, ErrorTextsNameTheProblemAndNeverTheInput) {
  // Which error comes out depends on how the host is classed. "hunter2.256" ends in a number and
  // is therefore read as IPv4, where hunter2 is no number. "hunter2@" has a user but no host. The
  // soft hyphen in the last row is dropped by the mapping, so an empty host is left although the
  // input had a character there. Port 99999 is above 65535.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"apigateway.velmor.invalid/secret-path", "relative URL without a base"},
      {"http://user:hunter2@h:99999/", "invalid port number"},
      {"http://hunter2.256/", "invalid IPv4 address"},
      {"http://[hunter2]/", "invalid IPv6 address"},
      {"http://hunter2@/", "empty host"},
      {"http://hun%00ter2/", "invalid domain character"},
      {"http://h/\xff", "URL is not valid UTF-8"},
      {"https://hunter\u200D2/", "invalid international domain name"},
      {"https://\u00AD/", "empty host"},
  };
  for (const auto& [input, text] : cases) {
    auto parsed = parse_whatwg_url(input);
    ASSERT_FALSE(parsed.ok()) << printable(input);
    EXPECT_EQ(parsed.error().message(), text);
  }
}

// The build's node (NODE_EXECUTABLE), unless VELMOR_NODE names another.
std::optional<std::string> node_path() {
  if (const char* env = std::getenv("VELMOR_NODE")) return std::string(env);
  const std::string built_with = VELMOR_NODE_EXECUTABLE;
  // The node found by the build may be gone by the time the tests run, so its path is used only if
  // the file opens. A path from the environment variable is returned without this check. With
  // neither, the two tests that compare with node skip themselves.
  if (!built_with.empty() && std::ifstream(built_with).good()) return built_with;
  return std::nullopt;
}

// Runs `script` under node with `inputs` (a JSON array of [input, base-or-null] pairs) in a file
// named by its first argument, and reads back the one JSON value it prints.
nlohmann::json run_node(const std::string& node, const std::string& script_text,
                        const nlohmann::json& inputs) {
  testing::TempDir dir;
  const auto input_file = dir.path() / "inputs.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node starts. dump() throws on ill-formed UTF-8, so the inputs must be well-formed; control
  // characters, NUL among them, travel as JSON escapes.
  std::ofstream(input_file) << inputs.dump();
  const auto script = dir.path() / "script.js";
  // The script begins by reading the inputs: process.argv[0] is node, argv[1] the script and
  // argv[2] the input file passed below. The caller's text follows and can use the name inputs.
  std::ofstream(script) << "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], "
                           "'utf8'));\n"
                        << script_text;
  const auto run = testing::run_child(node, {script.string(), input_file.string()});
  // A failed run gives JSON null, and output that is not JSON gives a discarded value, since
  // parse() is told not to throw. Neither is an array, so the is_array() assertion in both callers
  // catches either one.
  if (run.exit_code != 0) return nullptr;
  const std::string& out = run.out;
  return nlohmann::json::parse(out, nullptr, false);
}

// Checks the tables themselves, not the parser: node is given the same inputs, and a constant that
// does not agree with it is reported. A failure here points to a node that behaves differently or
// to a mistyped constant, whatever the parser does.
TEST(WhatwgUrl, ConstantsStillMatchNode) {
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not installed";

  const auto cases = all_cases();
  nlohmann::json inputs = nlohmann::json::array();
  // An input without a base is paired with null. The copy into a std::string keeps the view's
  // length, so an input that starts with NUL reaches node whole.
  for (const auto& c : cases) inputs.push_back({std::string(c.input), nullptr});
  for (const auto& c : kRelativeCases) {
    inputs.push_back({std::string(c.input), std::string(c.base)});
  }
  // A thrown error becomes null, which matches a null href in the tables. The JSON null of a
  // missing base is turned into undefined, because URL would read null as the text "null", find it
  // no valid base and throw even for an absolute input.
  const auto hrefs = run_node(*node,
                              "console.log(JSON.stringify(inputs.map(u => { try { return new "
                              "URL(u[0], u[1] ?? undefined).href; } catch (e) { return null; } "
                              "})));\n",
                              inputs);
  ASSERT_TRUE(hrefs.is_array());
  ASSERT_EQ(hrefs.size(), cases.size() + std::size(kRelativeCases));
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    // The relative cases were added after the others, so their index starts at cases.size(). With
    // 10 plain cases, answer 12 would belong to kRelativeCases[2].
    const bool relative = i >= cases.size();
    const std::string_view input =
        relative ? kRelativeCases[i - cases.size()].input : cases[i].input;
    const char* href = relative ? kRelativeCases[i - cases.size()].href : cases[i].href;
    if (href == nullptr) {
      EXPECT_TRUE(hrefs[i].is_null()) << printable(input);
    } else {
      EXPECT_EQ(hrefs[i], href) << printable(input);
    }
  }
}

// Many combinations of the parts where parsers differ (hosts in every IPv4 and IPv6 form and
// international names, ports, path segments with dots, backslashes and characters of every
// percent-encode set, queries, fragments, and references against several bases), each compared
// member by member with Node's `URL`. The inputs avoid the cases where Node is not the standard
// (see FollowsTheStandardWhereNodeDoesNot).
nlohmann::json generated_inputs() {
  nlohmann::json inputs = nlohmann::json::array();
  // These are the six schemes the URL Standard calls special: their hosts can become IPv4
  // addresses or mapped names, and a backslash counts as a slash. The file scheme differs in that
  // it takes no port or credentials, so the same list of hosts gives other results there.
  const char* schemes[] = {"http", "https", "ws", "wss", "ftp", "file"};
  // The entries stand between the two slashes and the path, so some bring credentials or a port
  // along. "4294967295" is the largest IPv4 number, and the next one fails. "192.0x00A80001" is
  // 192 and then 0xA80001 in three bytes, 168, 0 and 1. "1.2.3.4." may end in one dot and is still
  // an address; with two dots it is a name, as the last label is then empty.
  const char* hosts[] = {"h",
                         "H.Example.COM",
                         "127.1",
                         "0x7f.1",
                         "0177.1",
                         "1.2.3",
                         "1.2",
                         "4294967295",
                         "4294967296",
                         "0x100000000",
                         "0xffffffff",
                         "00000000000000000000000001",
                         "1.2.3.4.",
                         "1.2.3.4..",
                         ".1.2.3.4",
                         "1.2.3.4.5",
                         "09.1",
                         "0x.1",
                         "1.0x",
                         "0X1.0",
                         "1.08",
                         "1.0o",
                         "foo.1",
                         "foo.0x1",
                         "1.foo",
                         "a..b",
                         ".",
                         "..",
                         "%41",
                         "%2e",
                         "%zz",
                         "a%00b",
                         "a b",
                         "a<b",
                         "a^b",
                         "a|b",
                         "a%25b",
                         "%30%78%63%30%2e%30%32%35%30.01",
                         "192.0x00A80001",
                         "[::]",
                         "[::1]",
                         "[0::0]",
                         "[1:0::]",
                         "[::1:0:0:0]",
                         "[1:0:0:1:0:0:0:1]",
                         "[1:0:0:0:1:0:0:1]",
                         "[0:0:1:0:0:1:0:0]",
                         "[::ffff:1.2.3.4]",
                         "[::1.2.3.4]",
                         "[1.2.3.4]",
                         "[::1.2.3]",
                         "[::1.2.3.4.5]",
                         "[::01.2.3.4]",
                         "[::256.2.3.4]",
                         "[1:2:3:4:5:6:7::]",
                         "[::1:2:3:4:5:6:7]",
                         "[1:2:3:4:5:6:7:8:9]",
                         "[1::2::3]",
                         "[:1]",
                         "[1:]",
                         "[::1%25eth0]",
                         "[FFFF::]",
                         "[00001::]",
                         "[v1.x]",
                         "[google.com]",
                         "xn--nxasmq6b",
                         "XN--NXASMQ6B",
                         "m\u00fcnchen.de",
                         "M\u00dcNCHEN.DE",
                         "fa\u00df.de",
                         "\uff41\uff42\uff43.com",
                         "a\u200Db",
                         "a\u00ADb",
                         "\u2024",
                         "ex%C3%A4mple",
                         "%ef%bc%a1",
                         "a%EF%BF%BDb",
                         "\uFFFD",
                         "ab\u3002cd",
                         "-a-",
                         "a--b",
                         "xn--ls8h",
                         "\U0001F4A9",
                         "GOO\u200b\u2060\ufeffgoo.com",
                         "\ufdd0zyx.com",
                         "ex\u00A0ample.com",
                         "!\"$&'()*+,-.;=_`{}~",
                         "localhost",
                         "LOCALHOST",
                         "a:b@h",
                         "user:@h",
                         ":@h",
                         "@h",
                         "a@b@h",
                         "u%40@h",
                         "a:b:c@h",
                         "\u00E9@h",
                         "`{}:`{}@h",
                         "@",
                         "a@",
                         "h:",
                         ":80"};
  for (const char* scheme : schemes) {
    for (const char* host : hosts) {
      inputs.push_back({std::string(scheme) + "://" + host + "/p", nullptr});
    }
  }
  // The edges are 65535 and 65536, leading zeros, and a long run of nines that does not fit a
  // 32-bit integer, so a parser that adds up all the digits before it checks the limit could wrap
  // round. An empty port counts as none.
  const char* ports[] = {
      "",  "0",  "1",  "80", "443", "21",  "65535", "65536", "00080", "99999999999999999",
      "a", "1a", "-1", " 1", "+1",  "0x50"};
  // Running every port with every scheme covers the defaults: 80 disappears for http and ws, 443
  // for https and wss and 21 for ftp, and each stays for the other schemes that take a port.
  // "00080" is read as 80 and follows the same rule.
  for (const char* scheme : schemes) {
    for (const char* port : ports) {
      inputs.push_back({std::string(scheme) + "://h:" + port + "/x", nullptr});
    }
  }
  // Besides dot segments in plain and encoded spelling, the list has drive letters, which have a
  // meaning only under file. There "/c|/a" becomes "/c:/a", and the two dots in "/c:/../.." cannot
  // remove the drive, while under http "c:" is an ordinary segment.
  const char* paths[] = {"",         "/",           "/a/b/c",    "/a/./b",    "/a/../b",
                         "/a/%2e/b", "/a/%2E%2e/b", "/a/.%2E/b", "/a/%2e./b", "/..",
                         "/../..",   "/a/..",       "/a/.",      "/./.",      "/a/b/..",
                         "/.../",    "/a%2fb",      "/a\\b",     "\\a\\b",    "/a b",
                         "/a\tb",    "/a\nb",       "/a\"b",     "/a#b",      "/a?b",
                         "/a{b}",    "/a`b",        "/a<b>",     "/a|b",      "/a[b]",
                         "/a\u00e9", "/a\u007fb",   "/%",        "/%%",       "/%1",
                         "/%g0",     "//a",         "///a",      "/c:/a",     "/c|/a",
                         "/C|",      "/c:",         "/a/c:/..",  "/c:/..",    "/c:/../..",
                         "/'",       "/;",          "/@",        "/:",        "/\u2025/f",
                         "/\uFEFF/f"};
  for (const char* scheme : {"http", "file", "ws"}) {
    for (const char* path : paths) inputs.push_back({std::string(scheme) + "://h" + path, nullptr});
  }
  for (const char* path : paths) {
    inputs.push_back({std::string("file://") + path, nullptr});
    inputs.push_back({std::string("file:") + path, nullptr});
  }
  // The query and the fragment encode different characters. An apostrophe becomes %27 in the query
  // of these schemes and stays in a fragment; a backtick becomes %60 in a fragment and stays in a
  // query. A second question mark in the query, or a second number sign in the fragment, is
  // ordinary text.
  const char* tails[] = {"?",     "?a",    "?a b",    "?a'b", "?a\"b", "?a#b", "?a<b>", "?\u00e9",
                         "?a`b",  "?{}",   "?%",      "??",   "?#",    "#",    "#a b",  "#a`b",
                         "#a\"b", "#a<b>", "#\u00e9", "#a#b", "#a?b",  "#{}"};
  for (const char* scheme : {"http", "file"}) {
    for (const char* tail : tails)
      inputs.push_back({std::string(scheme) + "://h/" + tail, nullptr});
  }
  const char* bases[] = {"http://u:p@h:81/a/b/c?q#f",
                         "https://h/",
                         "file:///c:/a/b",
                         "file://h/a/b",
                         "file:///a/b",
                         "http://h",
                         "ws://h/a/",
                         "file:///",
                         "file://localhost/x"};
  // Some look like paths and are not. "h:80" and "c:/x" start with what reads as a scheme, so they
  // take nothing from the base. "c|" is no scheme and becomes a drive letter under a file base and
  // a plain segment under an http one. Tabs and line breaks inside a reference are removed before
  // it is read.
  const char* references[] = {"",         ".",
                              "..",       "../..",
                              "../../..", "x",
                              "./x",      "../x",
                              "/x",       "//x",
                              "///x",     "////x",
                              "\\x",      "\\\\x",
                              "/\\x",     "?",
                              "?y",       "#",
                              "#g",       "x?y#z",
                              ";x",       "g;x",
                              "%2e",      "%2e%2E",
                              "c:/x",     "c|",
                              "/c:",      "//c:",
                              "C|/",      "http:x",
                              "http:/x",  "http://x",
                              "https:x",  "file:x",
                              "file:",    "ws:x",
                              " x ",      "\tx",
                              "x\ny",     "h:80",
                              "//h:80",   "//u@h",
                              "//@h",     "//:1",
                              "/..//x",   "//localhost/",
                              "//h/C:/",  "\\\\server\\f",
                              "file:?q",  "file:#f",
                              "file:..",  "C|",
                              "/C|\\foo"};
  for (const char* base : bases) {
    for (const char* reference : references) inputs.push_back({reference, base});
  }
  return inputs;
}

TEST(WhatwgUrl, MembersMatchNodeOverGeneratedInputs) {
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not installed";
  const auto inputs = generated_inputs();
  const auto expected = run_node(
      *node,
      "console.log(JSON.stringify(inputs.map(([i, b]) => { try { const u = new URL(i, b ?? "
      "undefined); return [u.href, u.origin, u.protocol, u.username, u.password, u.host, "
      "u.hostname, u.port, u.pathname, u.search, u.hash]; } catch (e) { return null; } })));\n",
      inputs);
  ASSERT_TRUE(expected.is_array());
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string input = inputs[i][0];
    // An error result stands for having no base. It is replaced only when the pair brings one, and
    // the test on base below then picks the form of the parser.
    Result<WhatwgUrl> base = err(ClientError("no base"));
    if (!inputs[i][1].is_null()) base = parse_whatwg_url(inputs[i][1].get<std::string>());
    auto parsed = base ? parse_whatwg_url(input, *base) : parse_whatwg_url(input);
    const std::string label = printable(input) + (base ? " against " + base->serialize() : "");
    if (expected[i].is_null()) {
      EXPECT_FALSE(parsed.ok()) << label << " parsed as " << parsed->serialize();
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << label << ": " << parsed.error().message();
      continue;
    }
    std::array<std::string, 11> keep;
    const Members got = members_of(*parsed, keep);
    for (std::size_t m = 0; m < got.size(); ++m) {
      // The index in the message counts from 0 in the order of members_of(), so member 7 is the
      // port and member 8 the path.
      EXPECT_EQ(got[m], expected[i][m].get<std::string>()) << label << " member " << m;
    }
  }
}

}  // namespace
}  // namespace velmor
