// Private to the storage library: how a tag directory comes and goes
// (tag_publish.cpp). A tag directory appears only with its link inside it
// and disappears whole, so that a store marked for it (tags_marker_path)
// lists its tags from the tags directory alone.
#ifndef STORAGE_TAG_PUBLISH_H
#define STORAGE_TAG_PUBLISH_H

// 1 when the store is marked, 0 when it is not (tags of older versions may
// lack their link), -1 with errno when the marker cannot be looked up.
int tags_published(void);
// Writes the marker; 0, or -1 with the fault recorded.
int mark_tags_published(void);

// Publishes the tag whose link has been renamed into
// <staging>/current/link (a tag_staging_dir name): a new tag by renaming
// the staging directory to the tag, an existing one by renaming the link
// over the tag's link. Syncs what it renamed. 0, or -1 with errno.
int tag_publish(const char *name, const char *tag, const char *staging);
// Takes the tag's directory out whole: renamed to a staging name, which no
// lookup and no listing takes, the tags directory synced, then taken
// apart. 0 (also when the tag has no directory), or -1 with errno.
int tag_unpublish(const char *name, const char *tag);
// Removes a staging directory and what it holds, as far as it can.
void tag_staging_remove(const char *staging);

#endif
