/* A FastCGI responder on libfcgi that answers every request with the same bytes, read once from a
 * file: the floor of serving one request over FastCGI, whatever the answer is about. It keeps a
 * connection the client asks it to keep (FCGI_KEEP_CONN, which libfcgi's FCGX calls honour; its
 * FCGI_Accept closes after every request) and closes the others after the answer.
 *
 *   fixed_answer_responder --fastcgi SOCKET [--allow-root] --answer FILE [--processes N]
 *
 * The first options are the service's, so that a benchmark starts both alike; --processes starts
 * N processes accepting on the one socket (1 unless told). Exits 2 on a bad command line or an
 * unreadable file, 1 when the socket cannot be listened on. */
#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The whole of file `path` in a new buffer, its length in `size`; NULL when it cannot be read. */
static char* read_whole(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    size_t room = 1 << 16, used = 0;
    char* bytes = malloc(room);
    for (size_t got; bytes != NULL && (got = fread(bytes + used, 1, room - used, file)) > 0;) {
        used += got;
        if (used == room)
            bytes = realloc(bytes, room *= 2);
    }
    fclose(file);
    *size = used;
    return bytes;
}

int main(int argc, char** argv) {
    const char *socket_path = NULL, *answer_path = NULL;
    int processes = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--fastcgi") == 0 && i + 1 < argc)
            socket_path = argv[++i];
        else if (strcmp(argv[i], "--answer") == 0 && i + 1 < argc)
            answer_path = argv[++i];
        else if (strcmp(argv[i], "--processes") == 0 && i + 1 < argc)
            processes = atoi(argv[++i]);
        else if (strcmp(argv[i], "--allow-root") != 0) {
            fprintf(stderr, "fixed_answer_responder: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    size_t size = 0;
    char* answer = answer_path == NULL ? NULL : read_whole(answer_path, &size);
    if (socket_path == NULL || answer == NULL || processes < 1) {
        fprintf(stderr,
                "usage: fixed_answer_responder --fastcgi SOCKET --answer FILE "
                "[--processes N]\n");
        return 2;
    }
    if (FCGX_Init() != 0)
        return 1;
    const int listening = FCGX_OpenSocket(socket_path, 128);
    if (listening < 0) {
        fprintf(stderr, "fixed_answer_responder: cannot listen on %s\n", socket_path);
        return 1;
    }
    for (int started = 1; started < processes; ++started) {
        if (fork() == 0)
            break;
    }
    FCGX_Request request;
    FCGX_InitRequest(&request, listening, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        FCGX_PutStr(answer, (int)size, request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
