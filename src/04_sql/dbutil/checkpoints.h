// When the writer's commits copy the write-ahead log themselves.
#ifndef QV_04_SQL_DBUTIL_CHECKPOINTS_H_
#define QV_04_SQL_DBUTIL_CHECKPOINTS_H_

namespace qv::dbutil::internal {

// Whether the writer's commit that left its log at frames pages, after the
// commit before it left it at last_frames, copies the log to the file
// itself instead of leaving that to the checkpoint task.
bool CommitCheckpoints(int last_frames, int frames);

}  // namespace qv::dbutil::internal

#endif  // QV_04_SQL_DBUTIL_CHECKPOINTS_H_
