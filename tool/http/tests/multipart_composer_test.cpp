#include "tool/http/multipart_composer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace http {
namespace {

using namespace std::string_literals;

std::shared_ptr<std::istream> Text(const std::string& text) {
  return std::make_shared<std::istringstream>(text);
}

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MultipartComposer, WritesTheFormDataBytesAndTheirSize) {
  multipart_composer composer("BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80");
  composer.add("meta", "", "application/json", Text("{\"task\":{}}"));
  composer.add("1485C383-C5C8-4DBD-A883-17E264801C73", "result.gz", "application/gzip",
               Text(std::string("\x1f\x8b\x08\x00", 4)));
  auto body = composer.finalize();
  const std::string expected =
      "--BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80\r\n"
      "Content-Disposition: form-data; name=\"meta\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n"
      "{\"task\":{}}\r\n"
      "--BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80\r\n"
      "Content-Disposition: form-data; name=\"1485C383-C5C8-4DBD-A883-17E264801C73\"; "
      "filename=\"result.gz\"\r\n"
      "Content-Type: application/gzip\r\n"
      "\r\n"
      "\x1f\x8b\x08\x00\r\n"
      "--BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80--\r\n"s;
  EXPECT_EQ(ReadAll(*body), expected);
  EXPECT_EQ(composer.size(), expected.size());
}

TEST(MultipartComposer, NamesCannotBreakTheirHeaderField) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\"b", "a%22b"},
      {"x\r\nContent-Type: text/html", "x%0D%0AContent-Type: text/html"},
      {"\"\"", "%22%22"},
      {"\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb", "\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb"},  // UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(escape_form_data_name(c.text), c.escaped) << c.text;

  multipart_composer composer("b");
  composer.add("n\"\r\n", "f\"ile\r\n", "", Text("x"));
  EXPECT_THROW(composer.add("n", "f", "text/plain\r\nX: y", Text("x")), std::invalid_argument);
  auto body = composer.finalize();
  EXPECT_EQ(ReadAll(*body),
            "--b\r\nContent-Disposition: form-data; name=\"n%22%0D%0A\"; "
            "filename=\"f%22ile%0D%0A\"\r\n\r\nx\r\n--b--\r\n");
}

TEST(MultipartComposer, LargePartsStreamWholeAndPythonsParserReadsEveryPart) {
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  multipart_composer composer("BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80");
  composer.add("meta", "", "application/json", Text("{}"));
  composer.add("id-1", "a \"quoted\" name.gz", "application/gzip", Text(big));
  composer.add("id-2", "empty.gz", "application/gzip", Text(""));
  auto body = composer.finalize();
  const std::string bytes = ReadAll(*body);
  ASSERT_EQ(bytes.size(), composer.size());
  EXPECT_NE(bytes.find("\r\n\r\n" + big + "\r\n--"), std::string::npos);

  char path[] = "/tmp/multipart_peer_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    file << "Content-Type: multipart/form-data; boundary=BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80"
            "\r\n\r\n"
         << bytes;
  }
  // The central server's own reader (message_from_bytes: the file form of the
  // parser changes line ends inside binary parts): each part's name, file name, type and
  // content length, one line each.
  const std::string command = std::string(
                                  "python3 -c \"import email,sys\n"
                                  "from email import policy\n"
                                  "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),"
                                  "policy=policy.HTTP)\n"
                                  "for p in m.iter_parts():\n"
                                  " d=p.get_payload(decode=True)\n"
                                  " print(p.get_param('name',header='content-disposition'),"
                                  "p.get_filename(),p.get_content_type(),len(d),"
                                  "sum(d)%65521)\" ") +
                              path;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::remove(path);
  unsigned long sum = 0;
  for (unsigned char c : big) sum += c;
  EXPECT_EQ(out, "meta None application/json 2 " + std::to_string(('{' + '}') % 65521) +
                     "\n"
                     "id-1 a %22quoted%22 name.gz application/gzip 70000 " +
                     std::to_string(sum % 65521) +
                     "\n"
                     "id-2 empty.gz application/gzip 0 0\n");
}

TEST(MultipartComposer, ABodySentAgainReadsEveryPartFromWhereItWasAdded) {
  multipart_composer composer("b");
  auto part = Text("skip:kept");
  part->ignore(5);  // the part's content starts after what was read before the add
  composer.add("n", "", "", part);
  auto body = composer.finalize();
  const std::string whole =
      "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nkept\r\n--b--\r\n";
  EXPECT_EQ(ReadAll(*body), whole);
  EXPECT_EQ(composer.size(), whole.size());
  body->clear();
  body->seekg(0);
  ASSERT_TRUE(*body);
  EXPECT_EQ(ReadAll(*body), whole);
  body->seekg(3);
  EXPECT_FALSE(*body) << "only the start can be sought";
}

}  // namespace
}  // namespace http
