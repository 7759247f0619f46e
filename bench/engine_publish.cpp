// The engine's own publish rate, for the forward benchmark to set beside:
// N messages of SIZE bytes into STREAM through the NATS C client, one at a
// time (sync) or with up to WINDOW asynchronous publications in flight
// (async), each with a message id as forward sends it. Prints one line:
// "<mode> <window> <messages> <seconds> <messages per second>".
//
//   engine_publish_bench URL[,URL...] STREAM SUBJECT N SIZE sync|async WINDOW
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: engine_publish_bench URL[,URL...] STREAM SUBJECT N SIZE sync|async "
                 "WINDOW\n");
    return 2;
  }
  std::vector<std::string> urls;
  for (std::string rest = argv[1];;) {
    const std::size_t comma = rest.find(',');
    urls.push_back(rest.substr(0, comma));
    if (comma == std::string::npos) break;
    rest = rest.substr(comma + 1);
  }
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  const char* stream = argv[2];
  const char* subject = argv[3];
  const long count = std::atol(argv[4]);
  const int size = std::atoi(argv[5]);
  const bool sync = std::strcmp(argv[6], "sync") == 0;
  const int window = std::atoi(argv[7]);

  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsOptions_Create(&options);
  natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (natsConnection_Connect(&connection, options) != NATS_OK) {
    std::fprintf(stderr, "engine_publish_bench: cannot connect\n");
    return 1;
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.PublishAsync.MaxPending = window;
  natsConnection_JetStream(&js, connection, &js_options);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = stream;
  config.Subjects = &subject;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = 3;
  jsErrCode code;
  js_AddStream(nullptr, js, &config, nullptr, &code);

  const std::string body(static_cast<std::size_t>(size), 'x');
  const auto start = std::chrono::steady_clock::now();
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    const std::string id = std::string(stream) + ":" + std::to_string(i);
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MsgId = id.c_str();
    publish.MaxWait = 5000;
    if (sync) {
      jsPubAck* ack = nullptr;
      if (js_Publish(&ack, js, subject, body.data(), size, &publish, &code) != NATS_OK) ++failed;
      jsPubAck_Destroy(ack);
    } else if (js_PublishAsync(js, subject, body.data(), size, &publish) != NATS_OK) {
      ++failed;
    }
  }
  if (!sync) {
    jsPubOptions done;
    jsPubOptions_Init(&done);
    done.MaxWait = 60000;
    js_PublishAsyncComplete(js, &done);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %d %ld %.3f %.0f\n", sync ? "sync" : "async", window, count, seconds,
              static_cast<double>(count) / seconds);
  if (failed > 0) std::fprintf(stderr, "engine_publish_bench: %ld publications failed\n", failed);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
  nats_Close();
  return failed > 0 ? 1 : 0;
}
