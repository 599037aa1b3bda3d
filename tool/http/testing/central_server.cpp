#include "tool/http/testing/central_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace http::testing {

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void MakeClientAuthority(const std::string& folder) {
  Shell("cd '" + folder +
        "'"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=test-ca -days 2 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
        " -subj /CN=agent 2>/dev/null"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2 2>/dev/null"
        " && openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12"
        " -passout pass: 2>/dev/null"
        " && openssl pkcs12 -export -in client.pem -inkey client.key -out secret.p12"
        " -passout pass:secret 2>/dev/null");
}

CentralServer::CentralServer(const std::string& script, const std::string& cert,
                             const std::string& key, const std::string& client_ca) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with a test that crashes
    dup2(out[1], 1);
    close(out[0]);
    if (client_ca.empty())
      execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
             nullptr);
    else
      execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
             "--client-ca", client_ca.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  int https = 0;
  // The first line names both ports once the server listens.
  if (fscanf(lines, "https=%d control=%d", &https, &control_) == 2)
    https_ = static_cast<std::uint32_t>(https);
  else
    control_ = 0;
  fclose(lines);
}

CentralServer::~CentralServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string CentralServer::Control(const std::string& path, const std::string& json) const {
  const std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
  const std::string script =
      json.empty()
          ? "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen(sys.argv[1],"
            "timeout=30).read().decode())"
          : "import urllib.request,sys;urllib.request.urlopen(urllib.request.Request("
            "sys.argv[1],data=sys.argv[2].encode()),timeout=30);sys.stdout.write('ok')";
  return Shell("python3 -c \"" + script + "\" '" + url + "' '" + json + "'");
}

}  // namespace http::testing
